// Where the picture goes on the page and what the computer is told about that place: the
// scaling (Fit, Fill, 100%), the desktop matched to the window, and the banner that says when
// the computer cannot match it. The sums are in layout.ts.
import { control } from './channels.js';
import type { Message } from './control.js';
import { drawCursor } from './cursor.js';
import {
  isFitMode,
  pictureLayout,
  type Size,
  screenOf,
  startSurface,
  viewportFields,
} from './layout.js';
import { focusStage, onMessage, onPhase, type Viewer } from './page.js';
import { savePrefs } from './prefs.js';

function stageSize(v: Viewer): Size {
  return { width: v.el.stage.clientWidth, height: v.el.stage.clientHeight };
}

// The computer's screen, or the video's size while the computer has not said.
function pictureSize(v: Viewer): Size | null {
  if (v.s.picture.screen) return v.s.picture.screen;
  const video = v.el.video;
  return video.videoWidth > 0 && video.videoHeight > 0
    ? { width: video.videoWidth, height: video.videoHeight }
    : null;
}

function layoutPicture(v: Viewer): void {
  const { stage, video } = v.el;
  const layout = pictureLayout(stageSize(v), pictureSize(v), v.s.prefs.fit, devicePixelRatio);
  stage.classList.toggle('scrolls', layout?.scrolls === true);
  const st = video.style;
  if (!layout) {
    st.left = st.top = '0';
    st.width = st.height = '100%';
  } else {
    st.left = `${layout.box.left}px`;
    st.top = `${layout.box.top}px`;
    st.width = `${layout.box.width}px`;
    st.height = `${layout.box.height}px`;
  }
  drawCursor(v);
}

function viewFields(v: Viewer): Message {
  const prefs = v.s.prefs;
  return viewportFields(stageSize(v), devicePixelRatio, prefs.fit, pictureSize(v), matchWanted(v));
}

// The display surface "session.start" asks for.
export function sessionSurface(v: Viewer): Message {
  const prefs = v.s.prefs;
  return startSurface(stageSize(v), devicePixelRatio, prefs.fit, prefs.matched);
}

// The matched desktop is asked for while the switch is on and the computer can do it.
function matchWanted(v: Viewer): boolean {
  return v.s.prefs.matched && v.s.shown.view.matchedUnavailable !== 'unsupported';
}

// A "quality.set" with the viewport fields of now.
export function qualityWish(v: Viewer, mode: string, visible: boolean, fields = viewFields(v)) {
  return { type: 'quality.set', mode, visible, ...fields };
}

// Tells the computer where the picture is shown now: after a change of the window, the
// scaling or the matched desktop. Unchanged fields are not sent again unless forced.
export function sendView(v: Viewer, force = false): void {
  const picture = v.s.picture;
  clearTimeout(picture.viewTimer);
  picture.viewTimer = 0;
  const fields = viewFields(v);
  const key = JSON.stringify(fields);
  if (!force && key === picture.lastView) return;
  if (control(v, qualityWish(v, v.s.prefs.quality, !document.hidden, fields))) {
    picture.lastView = key;
  }
}

// Window resizes come in bursts; the computer waits for the end of one too.
function viewChanged(v: Viewer): void {
  layoutPicture(v);
  clearTimeout(v.s.picture.viewTimer);
  v.s.picture.viewTimer = window.setTimeout(() => sendView(v), 200);
}

function showFit(v: Viewer): void {
  for (const b of v.el.fitButtons)
    b.setAttribute('aria-checked', String(b.dataset.fit === v.s.prefs.fit));
}

export function setFit(v: Viewer, fit: string): boolean {
  if (!isFitMode(fit)) return false;
  v.s.prefs.fit = fit;
  v.s.shown.view.fit = fit;
  savePrefs(v.s.prefs);
  showFit(v);
  layoutPicture(v);
  sendView(v);
  return true;
}

// Full screen and a matched desktop give the picture the whole window.
export function setImmersive(v: Viewer): void {
  const immersive = document.fullscreenElement !== null || matchWanted(v);
  if (document.body.classList.contains('immersive') === immersive) return;
  document.body.classList.toggle('immersive', immersive);
  v.hider.reveal();
  viewChanged(v);
}

export function setMatched(v: Viewer, on: boolean): void {
  const view = v.s.shown.view;
  v.s.prefs.matched = on;
  view.matched = on;
  savePrefs(v.s.prefs);
  v.el.matchSwitch.setAttribute('aria-checked', String(matchWanted(v)));
  if (view.matchedUnavailable === 'failed') view.matchedUnavailable = '';
  if (!on) hideBanner(v);
  else if (view.matchedUnavailable === 'unsupported') matchedUnavailable(v, 'unsupported');
  setImmersive(v);
  sendView(v, true);
}

const unavailableTexts: Record<string, string> = {
  unsupported: "This computer's display can't be resized, so it is shown at its own size.",
  failed:
    "Tovrin couldn't resize this computer's display. Turn Match this window off and on to try again.",
};

function matchedUnavailable(v: Viewer, why: string): void {
  const text = unavailableTexts[why];
  if (!text) return;
  v.s.shown.view.matchedUnavailable = why;
  if (why === 'unsupported') {
    // The switch stays at hand: a click on it says why it does nothing here.
    v.el.matchSwitch.title = "This computer's display can't be resized";
    v.el.matchSwitch.setAttribute('aria-checked', 'false');
    setImmersive(v);
  }
  if (v.s.prefs.matched) showBanner(v, text);
}

function onCaptureStatus(v: Viewer, m: Message): void {
  const view = v.s.shown.view;
  const screen = v.s.picture.screen;
  v.s.shown.capture = m;
  const size = screenOf(m);
  if (size && (size.width !== screen?.width || size.height !== screen?.height)) {
    v.s.picture.screen = size;
    layoutPicture(v);
    // Fill and 100% ask for the pixels of the new screen's box.
    if (v.s.prefs.fit !== 'Fit') sendView(v);
  }
  const why = typeof m.matchedDisplayUnavailable === 'string' ? m.matchedDisplayUnavailable : '';
  if (why !== '') matchedUnavailable(v, why);
  else if (m.displayMode === 'matched' && view.matchedUnavailable === 'failed') {
    view.matchedUnavailable = '';
    hideBanner(v);
  }
  drawCursor(v);
  v.overlay.render();
}

function showBanner(v: Viewer, text: string): void {
  v.s.shown.view.banner = text;
  v.el.bannerText.textContent = text;
  v.el.banner.hidden = false;
}

function hideBanner(v: Viewer): void {
  v.s.shown.view.banner = '';
  v.el.banner.hidden = true;
}

export function installPicture(v: Viewer): void {
  const { stage, video, fit, fitButtons, matchSwitch, bannerClose } = v.el;
  onMessage(v, 'capture.status', (m) => onCaptureStatus(v, m));
  onMessage(v, 'capabilities', (m) => {
    v.s.shown.hostCapabilities = m;
    if (m.matchedDisplay === false) matchedUnavailable(v, 'unsupported');
  });
  onPhase(v, (phase) => {
    if (phase === 'ended') hideBanner(v);
  });
  video.addEventListener('resize', () => layoutPicture(v));
  new ResizeObserver(() => viewChanged(v)).observe(stage);
  for (const b of fitButtons) {
    b.addEventListener('click', (e) => {
      setFit(v, b.dataset.fit ?? 'Fit');
      focusStage(v, e.detail > 0);
    });
  }
  fit.addEventListener('keydown', (e) => {
    const at = fitButtons.findIndex((b) => b.dataset.fit === v.s.prefs.fit);
    const step =
      e.key === 'ArrowRight' || e.key === 'ArrowDown'
        ? 1
        : e.key === 'ArrowLeft' || e.key === 'ArrowUp'
          ? -1
          : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = fitButtons[(at + step + fitButtons.length) % fitButtons.length]!;
    setFit(v, next.dataset.fit ?? 'Fit');
    next.focus();
  });
  matchSwitch.addEventListener('click', (e) => {
    if (v.s.shown.view.matchedUnavailable === 'unsupported')
      showBanner(v, unavailableTexts.unsupported!);
    else setMatched(v, !v.s.prefs.matched);
    focusStage(v, e.detail > 0);
  });
  bannerClose.addEventListener('click', () => hideBanner(v));
  showFit(v);
  matchSwitch.setAttribute('aria-checked', String(v.s.prefs.matched));
}
