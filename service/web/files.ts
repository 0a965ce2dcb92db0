// Files between this browser and the computer, on the "ma.files.v1" channel: files dropped on
// the picture or chosen with "Send a file" go to the computer's Downloads/Tovrin Transfers one
// at a time; "Get a file from this computer" opens a file chooser there, and the chosen file
// is saved by this browser. Each transfer shows a progress bar with its speed and a Cancel
// button. The buttons and the transfer list are made here, so the page's markup stays as is;
// their look is in the page's style sheet (view.css), as the content policy allows no other.
import type { Message } from './control.js';
import {
  binaryChunk,
  decodeFrame,
  encodeFrame,
  fromBase64,
  largestFile,
  progressText,
  sizeText,
  textChunk,
  toBase64,
} from './file_frames.js';

export interface FilesHost {
  stage: HTMLElement; // files dropped here are sent
  toolbar: HTMLElement; // the buttons go here, before `before` when it is in it
  before: HTMLElement | null;
  channel(): RTCDataChannel | undefined; // the files channel, when the computer opened it
  hostTakesBinary(): boolean; // the computer's capabilities said it takes binary chunks
  toast(text: string): void;
}

type Direction = 'upload' | 'download';
type Phase = 'choosing' | 'waiting' | 'moving' | 'saved' | 'downloaded' | 'failed' | 'cancelled';

export interface TransferView {
  id: string;
  direction: Direction;
  name: string;
  size: number;
  done: number;
  phase: Phase;
  text: string; // what the row says under the bar
  path: string; // where an upload was saved, as the computer shows it
  chunks: 'binary' | 'text'; // how an upload's chunks went
}

export interface Transfer extends Omit<TransferView, 'chunks'> {
  file?: File; // an upload's source
  chunks: Uint8Array[]; // a download's chunks, in order
  started: number; // performance.now() when bytes began to move
  binary: boolean; // an upload in binary frames
  sent: number; // upload chunks sent
  acked: number; // upload chunks acknowledged
  reading: boolean;
  completed: boolean; // an upload's "file-complete" was sent
  row?: HTMLElement;
  bar?: HTMLProgressElement;
  line?: HTMLElement;
  button?: HTMLButtonElement;
}

const uploadWindow = 32; // upload chunks sent ahead of the computer's acknowledgements
const bufferLimit = 4 * 1024 * 1024; // bytes queued on the channel before sending waits

// What the transfers keep while the page lives: the files part of the page's state.
export interface FilesState {
  transfers: Transfer[];
  queue: File[]; // uploads waiting for the one under way
  textOnly: boolean; // text chunks only, both ways (this browser's storage, or a test's wish)
  dragDepth: number; // drag events entered and not yet left over the stage
}

export function newFilesState(): FilesState {
  const textOnly = localStorage.getItem('tovrin.fileChunks') === 'text';
  return { transfers: [], queue: [], textOnly, dragDepth: 0 };
}

export function createFiles(host: FilesHost, state: FilesState) {
  const { transfers, queue } = state;

  const input = document.createElement('input');
  input.type = 'file';
  input.id = 'file-input';
  input.multiple = true;
  input.hidden = true;
  const sendButton = button(
    'send-file',
    'Send a file',
    'Send files from this browser to the computer',
    'M12 16V4M7 9l5-5 5 5M5 20h14',
  );
  const getButton = button(
    'get-file',
    'Get a file from this computer',
    'Someone at the computer chooses a file to send here',
    'M12 4v12M7 11l5 5 5-5M5 20h14',
  );
  for (const b of [sendButton, getButton])
    host.toolbar.insertBefore(b, host.before?.parentElement === host.toolbar ? host.before : null);
  host.toolbar.append(input);
  const list = document.createElement('aside');
  list.className = 'files-list';
  list.setAttribute('aria-label', 'File transfers');
  list.setAttribute('aria-live', 'polite');
  document.body.append(list);
  setOpen(false);

  sendButton.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    sendFiles([...(input.files ?? [])]);
    input.value = '';
  });
  getButton.addEventListener('click', pick);
  host.stage.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    state.dragDepth++;
    host.stage.classList.add('files-drop');
  });
  host.stage.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = isOpen() ? 'copy' : 'none';
  });
  host.stage.addEventListener('dragleave', () => {
    if (--state.dragDepth <= 0) endDrag();
  });
  host.stage.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    endDrag();
    sendFiles([...(e.dataTransfer?.files ?? [])]);
  });

  // A toolbar button like its neighbours: a line icon, then the label.
  function button(id: string, label: string, title: string, path: string): HTMLButtonElement {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.title = title;
    b.setAttribute('aria-label', label);
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const line = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    line.setAttribute('d', path);
    svg.append(line);
    const text = document.createElement('span');
    text.className = 'label';
    text.textContent = label;
    b.append(svg, text);
    return b;
  }

  function hasFiles(e: DragEvent): boolean {
    return e.dataTransfer?.types.includes('Files') ?? false;
  }

  function endDrag(): void {
    state.dragDepth = 0;
    host.stage.classList.remove('files-drop');
  }

  function isOpen(): boolean {
    return host.channel()?.readyState === 'open';
  }

  function send(m: Message | Uint8Array): boolean {
    const c = host.channel();
    if (c?.readyState !== 'open') return false;
    try {
      if (m instanceof Uint8Array) c.send(m as Uint8Array<ArrayBuffer>);
      else c.send(JSON.stringify(m));
      return true;
    } catch (e) {
      console.warn(`send on ${c.label}: ${e instanceof Error ? e.message : String(e)}`);
      return false;
    }
  }

  function setOpen(open: boolean): void {
    sendButton.disabled = !open;
    getButton.disabled = !open;
  }

  // ---- The list

  function show(t: Transfer): void {
    if (!t.row) {
      t.row = document.createElement('div');
      t.row.className = 'files-row';
      const head = document.createElement('div');
      head.className = 'files-head';
      const name = document.createElement('span');
      name.className = 'files-name';
      const dir = document.createElement('span');
      dir.className = 'files-dir';
      dir.textContent = t.direction === 'upload' ? 'to the computer' : 'from the computer';
      t.button = document.createElement('button');
      t.button.type = 'button';
      t.button.addEventListener('click', () => (active(t) ? cancel(t.id) : dismiss(t)));
      head.append(name, dir, t.button);
      t.bar = document.createElement('progress');
      t.line = document.createElement('div');
      t.line.className = 'files-line';
      t.row.append(head, t.bar, t.line);
      list.append(t.row);
    }
    t.row.dataset.phase = t.phase;
    (t.row.querySelector('.files-name') as HTMLElement).textContent = t.name || 'Choosing a file…';
    t.bar!.hidden = !active(t);
    t.bar!.max = Math.max(t.size, 1);
    t.bar!.value = t.done;
    if (t.phase === 'moving') t.text = progressText(t.done, t.size, performance.now() - t.started);
    t.line!.textContent = t.text;
    t.button!.textContent = active(t) ? 'Cancel' : 'Dismiss';
  }

  function active(t: Transfer): boolean {
    return t.phase === 'choosing' || t.phase === 'waiting' || t.phase === 'moving';
  }

  function dismiss(t: Transfer): void {
    t.row?.remove();
    transfers.splice(transfers.indexOf(t), 1);
  }

  function finish(t: Transfer, phase: Phase, text: string): void {
    t.phase = phase;
    t.text = text;
    t.chunks = [];
    show(t);
    if (t.direction === 'upload') void nextUpload();
  }

  function newTransfer(direction: Direction, fields: Partial<Transfer>): Transfer {
    const t: Transfer = {
      id: '',
      direction,
      name: '',
      size: 0,
      done: 0,
      phase: 'waiting',
      text: '',
      path: '',
      chunks: [],
      started: 0,
      binary: false,
      sent: 0,
      acked: 0,
      reading: false,
      completed: false,
      ...fields,
    };
    transfers.push(t);
    show(t);
    return t;
  }

  function current(direction: Direction): Transfer | undefined {
    return transfers.find((t) => t.direction === direction && active(t));
  }

  function byID(id: unknown): Transfer | undefined {
    return typeof id === 'string'
      ? transfers.find((t) => active(t) && t.id.toLowerCase() === id.toLowerCase())
      : undefined;
  }

  // ---- Uploads

  function sendFiles(files: File[]): void {
    for (const f of files) {
      if (f.size > largestFile) {
        host.toast(`${f.name} is larger than 100 MB, so it can't be sent.`);
        continue;
      }
      queue.push(f);
    }
    void nextUpload();
  }

  async function nextUpload(): Promise<void> {
    if (current('upload') || queue.length === 0 || !isOpen()) return;
    const file = queue.shift()!;
    const t = newTransfer('upload', {
      id: crypto.randomUUID(),
      name: file.name,
      size: file.size,
      text: 'Waiting for the computer…',
      file,
      binary: host.hostTakesBinary() && !state.textOnly,
    });
    if (!send({ type: 'file-offer', id: t.id, name: file.name, size: file.size })) {
      finish(t, 'failed', 'The connection to the computer is closed.');
    }
  }

  // Sends chunks ahead while the window and the channel's queue have room; again on every
  // acknowledgement and whenever the channel's queue runs low.
  async function pump(t: Transfer): Promise<void> {
    if (t.reading) return;
    t.reading = true;
    try {
      const size = t.binary ? binaryChunk : textChunk;
      const count = Math.ceil(t.size / size);
      while (t.phase === 'moving' && t.sent < count && t.sent - t.acked < uploadWindow) {
        const c = host.channel();
        if (!c || c.bufferedAmount > bufferLimit) break;
        const index = t.sent;
        const bytes = new Uint8Array(
          await t.file!.slice(index * size, (index + 1) * size).arrayBuffer(),
        );
        if (t.phase !== 'moving') return;
        const ok = t.binary
          ? send(encodeFrame(t.id, index, bytes)!)
          : send({ type: 'file-chunk', id: t.id, index, data: toBase64(bytes) });
        if (!ok) return finish(t, 'failed', 'The connection to the computer is closed.');
        t.sent++;
      }
      // All sent; the channel is ordered, so this comes after the last chunk.
      if (t.phase === 'moving' && t.sent === count && !t.completed) {
        t.completed = true;
        send({ type: 'file-complete', id: t.id });
      }
    } finally {
      t.reading = false;
    }
  }

  // ---- Downloads

  function pick(): void {
    if (current('download')) {
      host.toast('A file is already coming from the computer.');
      return;
    }
    if (!send({ type: 'file-pick' })) return;
    newTransfer('download', {
      phase: 'choosing',
      text: 'Waiting for someone at the computer to choose a file…',
    });
  }

  function offered(m: Message): void {
    const id = typeof m.id === 'string' ? m.id : '';
    const size = typeof m.size === 'number' ? m.size : -1;
    const t =
      transfers.find((x) => x.direction === 'download' && x.phase === 'choosing') ??
      newTransfer('download', {});
    Object.assign(t, {
      id,
      name: typeof m.name === 'string' ? m.name : 'file',
      size,
      phase: 'moving',
      done: 0,
      started: performance.now(),
    });
    if (id === '' || !(size >= 0 && size <= largestFile)) {
      finish(t, 'failed', 'The computer offered a file this page cannot take.');
      send({ type: 'file-cancel', id });
      return;
    }
    show(t);
    send({ type: 'file-ready', id });
  }

  function chunk(t: Transfer, index: unknown, bytes: Uint8Array | null): void {
    if (t.phase !== 'moving') return;
    if (index !== t.chunks.length || !bytes || t.done + bytes.length > t.size) {
      send({ type: 'file-cancel', id: t.id });
      return finish(t, 'failed', 'The file was damaged on the way here. Try again.');
    }
    t.chunks.push(bytes);
    t.done += bytes.length;
    send({ type: 'file-ack', id: t.id, index });
    show(t);
  }

  function complete(t: Transfer): void {
    if (t.done !== t.size) {
      send({ type: 'file-cancel', id: t.id });
      return finish(t, 'failed', 'The file arrived incomplete. Try again.');
    }
    const url = URL.createObjectURL(new Blob(t.chunks as BlobPart[]));
    const a = document.createElement('a');
    a.href = url;
    a.download = t.name;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
    send({ type: 'file-received', id: t.id });
    finish(t, 'downloaded', `Downloaded ${t.name} (${sizeText(t.size)}).`);
  }

  // ---- Both ways

  function cancel(id?: string): void {
    const t = transfers.find((x) => active(x) && (id === undefined || x.id === id));
    if (!t) return;
    // A chooser still open on the computer is closed by a cancel without an id.
    send(t.phase === 'choosing' ? { type: 'file-cancel' } : { type: 'file-cancel', id: t.id });
    finish(t, 'cancelled', 'Cancelled.');
  }

  function onMessage(m: Message): void {
    const t = byID(m.id);
    switch (m.type) {
      case 'file-ready':
        if (t?.direction === 'upload' && t.phase === 'waiting') {
          t.phase = 'moving';
          t.started = performance.now();
          show(t);
          void pump(t);
        }
        return;
      case 'file-ack':
        if (t?.direction === 'upload' && m.index === t.acked) {
          t.acked++;
          t.done = Math.min(t.size, t.acked * (t.binary ? binaryChunk : textChunk));
          show(t);
          void pump(t);
        }
        return;
      case 'file-saved':
        if (t?.direction === 'upload') {
          t.done = t.size;
          t.path = typeof m.path === 'string' ? m.path : '';
          finish(t, 'saved', `Saved to ${t.path}`);
        }
        return;
      case 'file-offer':
        if (m.direction === 'download') offered(m);
        return;
      case 'file-chunk':
        if (t?.direction === 'download')
          chunk(t, m.index, typeof m.data === 'string' ? fromBase64(m.data) : null);
        return;
      case 'file-complete':
        if (t?.direction === 'download') complete(t);
        return;
      case 'file-cancelled': {
        const waiting = transfers.find((x) => x.phase === 'choosing');
        if (waiting) finish(waiting, 'cancelled', 'No file was chosen on the computer.');
        return;
      }
      case 'file-error': {
        const text = typeof m.message === 'string' ? m.message : 'The transfer failed.';
        // Without an id it is about a download that never started, or the chooser.
        const failed =
          t ?? (m.id === undefined ? transfers.find((x) => x.phase === 'choosing') : undefined);
        if (failed) finish(failed, 'failed', text);
        else host.toast(text);
        return;
      }
    }
  }

  function onBinary(data: ArrayBuffer): void {
    const f = decodeFrame(data);
    const t = f ? byID(f.id) : undefined;
    if (t?.direction !== 'download') return;
    t.binary = true;
    chunk(t, f!.index, f!.payload);
  }

  function opened(): void {
    setOpen(true);
    const c = host.channel();
    if (c) {
      c.bufferedAmountLowThreshold = bufferLimit / 2;
      c.addEventListener('bufferedamountlow', () => {
        const t = current('upload');
        if (t?.phase === 'moving') void pump(t);
      });
    }
    void nextUpload();
  }

  function closed(): void {
    setOpen(false);
    queue.length = 0;
    for (const t of transfers)
      if (active(t))
        finish(t, 'failed', 'The connection to the computer closed before the transfer finished.');
  }

  function setEnded(ended: boolean): void {
    sendButton.hidden = ended;
    getButton.hidden = ended;
  }

  return {
    onMessage,
    onBinary,
    opened,
    closed,
    setEnded,
    sendFiles,
    pick,
    cancel,
    // What binary support this page announces (a test may ask for text chunks).
    takesBinary: () => !state.textOnly,
    useText(on: boolean) {
      state.textOnly = on;
    },
    transfers: (): TransferView[] =>
      transfers.map(({ id, direction, name, size, done, phase, text, path, binary }) => ({
        id,
        direction,
        name,
        size,
        done,
        phase,
        text,
        path,
        chunks: binary ? 'binary' : 'text',
      })),
  };
}
