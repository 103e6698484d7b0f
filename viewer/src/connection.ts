// The WebSocket to the server the page was served from: subscribes to the
// picked streams on every (re)connection, counts what arrives and keeps the
// newest message of each stream for the next animation frame.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';

import { element, withToken } from './dom';
import { parseStream } from './kinds';
import { streamOf, subscription } from './protocol';
import { showRefusal } from './pictures';
import { arrivals, latest, rates, selected, state } from './state';
import { feedVideo, resetAllVideo, videoImage } from './video';

let socket: WebSocket | null = null;

// What this page calls its link, so it finds its own figures in /status.
export const linkLabel = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');

export function send(bytes: Uint8Array): void {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
}

export function connect(): void {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}${withToken(`/?link=${linkLabel}`)}`);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  const status = element('status');
  ws.onopen = () => {
    status.textContent = 'connected';
    status.classList.add('open');
    resetAllVideo();  // each stream starts again at a keyframe
    for (const key of selected) send(subscription(parseStream(key)!));
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    status.textContent = 'disconnected, retrying';
    status.classList.remove('open');
    setTimeout(() => socket === ws && connect(), 1000);
  };
  ws.onmessage = (event) => {
    if (socket !== ws) return;  // one let go of: its video would break the new one's
    const arrival = performance.now();
    const bytes = new Uint8Array(event.data as ArrayBuffer);
    state.messagesTotal++;
    try {
      const message = fbs.Message.getRootAsMessage(new flatbuffers.ByteBuffer(bytes));
      if (message.messageType() === fbs.MessageType.SubscriptionReply) {
        const reply = message.message(new fbs.SubscriptionReply()) as fbs.SubscriptionReply;
        const key = `${reply.kind()}:${reply.index()}`;
        const refused = reply.refused();
        const rate = rates.get(key) ?? { messages: 0, bytes: 0, summary: '' };
        if (refused !== null) rate.summary = `refused: ${refused}`;
        rates.set(key, rate);
        if (selected.has(key)) showRefusal(key, refused);
        return;
      }
      const key = streamOf(message);
      if (!key) return;
      if (key !== 'config') {
        const rate = rates.get(key) ?? { messages: 0, bytes: 0, summary: '' };
        rate.messages++;
        rate.bytes += bytes.length;
        rates.set(key, rate);
      }
      // Video goes to its decoder as it comes: no access unit may be left out.
      const video = key !== 'config' ? videoImage(message) : null;
      if (video) {
        rates.get(key)!.summary = `${video.width()}x${video.height()} h264`;
        if (selected.has(key)) feedVideo(key, video, arrival);
        return;
      }
      latest.set(key, bytes);  // replaces an older one not drawn yet
      arrivals.set(key, arrival);
    } catch {
      state.decodeErrors++;
    }
  };
}

// The protocol has no unsubscribe: dropping a stream means a new connection
// with the remaining ones.
export function reconnect(): void {
  const old = socket;
  socket = null;
  old?.close();
  connect();
}
