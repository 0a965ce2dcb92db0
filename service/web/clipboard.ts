// The computer's clipboard in this browser: text copied there goes into the browser's
// clipboard or, where the browser refuses, into a panel with a Copy button; "Get clipboard"
// asks for it on demand. (Text pasted here goes the other way with the keys: input.ts.)
import { control, controlLabel, isOpen } from './channels.js';
import { onChannel, onMessage, onPhase, toast, type Viewer } from './page.js';

async function offerClipboard(v: Viewer, copied: string): Promise<void> {
  const { clipboardPanel, clipboardText } = v.el;
  v.s.shown.clipboard = { text: copied, offered: '' };
  try {
    if (!navigator.clipboard) throw new Error('no clipboard access');
    await navigator.clipboard.writeText(copied);
    v.s.shown.clipboard = { text: copied, offered: 'written' };
    clipboardPanel.hidden = true;
    toast(v, 'Copied from the computer.');
  } catch {
    // The browser refused (no focus, no permission): the text waits in the panel for a click.
    clipboardText.value = copied;
    clipboardPanel.hidden = false;
    v.s.shown.clipboard = { text: copied, offered: 'shown' };
  }
}

async function copyFromPanel(v: Viewer): Promise<void> {
  const { clipboardPanel, clipboardText, stage } = v.el;
  try {
    if (!navigator.clipboard) throw new Error('no clipboard access');
    await navigator.clipboard.writeText(clipboardText.value);
  } catch {
    clipboardText.select();
    if (!document.execCommand('copy')) {
      toast(v, 'This browser does not allow copying here. Select the text and copy it yourself.');
      return;
    }
  }
  clipboardPanel.hidden = true;
  toast(v, 'Copied.');
  stage.focus({ preventScroll: true });
}

export function installClipboard(v: Viewer): void {
  const { getClipboardButton, clipboardCopy, clipboardClose, clipboardPanel, stage } = v.el;
  const offered = (m: Record<string, unknown>) => {
    if (typeof m.text === 'string') void offerClipboard(v, m.text);
    else if (typeof m.error === 'string') toast(v, m.error);
  };
  onMessage(v, 'clipboard-changed', offered);
  onMessage(v, 'clipboard-response', offered);
  onChannel(v, controlLabel, {
    opened: () => (getClipboardButton.disabled = false),
    closed: () => (getClipboardButton.disabled = true),
  });
  onPhase(v, () => (getClipboardButton.disabled = !isOpen(v, controlLabel)));
  getClipboardButton.addEventListener('click', () => {
    if (control(v, { type: 'clipboard-request' }))
      toast(v, 'Asking the computer for its clipboard…');
  });
  clipboardCopy.addEventListener('click', () => void copyFromPanel(v));
  clipboardClose.addEventListener('click', () => {
    clipboardPanel.hidden = true;
    stage.focus({ preventScroll: true });
  });
}
