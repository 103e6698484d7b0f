// What the page sends (subscriptions, Config) and which stream a received
// message belongs to.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';

import { keyOf, kindOfType, Stream } from './kinds';

export function subscription(s: Stream): Uint8Array {
  const b = new flatbuffers.Builder(64);
  const payload = s.kind.payload(b, s.index);
  b.finish(fbs.Message.createMessage(b, s.kind.type, payload));
  return b.asUint8Array();
}

// A Config asking to pause or to play; the server answers with its own.
export function configRequest(pause: boolean): Uint8Array {
  const b = new flatbuffers.Builder(64);
  fbs.Config.startConfig(b);
  fbs.Config.addPause(b, pause);
  const config = fbs.Config.endConfig(b);
  b.finish(fbs.Message.createMessage(b, fbs.MessageType.Config, config));
  return b.asUint8Array();
}

// A Config moving the recording played back: to `start` seconds, at `rate`,
// each when given; `pause` as the page has it.
export function playbackRequest(pause: boolean, start: number | null, rate: number | null): Uint8Array {
  const b = new flatbuffers.Builder(64);
  b.forceDefaults(true);  // a seek to 0 is a field, not a default left out
  fbs.Config.startConfig(b);
  fbs.Config.addPause(b, pause);
  if (start !== null) fbs.Config.addRecordingStart(b, start);
  if (rate !== null) fbs.Config.addRecordingRate(b, rate);
  const config = fbs.Config.endConfig(b);
  b.finish(fbs.Message.createMessage(b, fbs.MessageType.Config, config));
  return b.asUint8Array();
}

// The key of the stream a message belongs to, read from its first field
// only; 'config' for the Config reply, null for anything else.
export function streamOf(message: fbs.Message): string | null {
  const type = message.messageType();
  if (type === fbs.MessageType.Config) return 'config';
  const kind = kindOfType.get(type);
  return kind ? keyOf({ kind, index: kind.indexOf(message) }) : null;
}
