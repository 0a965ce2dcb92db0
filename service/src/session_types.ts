// The message types that end a session, as the agent and the service send them. Shared by
// the relay and the view page, so both stop at the same messages.
export const sessionEndTypes: ReadonlySet<string> = new Set([
  'session.failed',
  'session.paused',
  'session.expired',
  'session.revoked',
  'session.replaced',
  'session.hostStopped',
  'session.viewerStopped',
]);
