// Camera and freespace streams as H.264 video. Every access unit goes to the
// decoder as it arrives (none is dropped, as the newest-only drawing drops
// other messages): a stream starts at a keyframe, and after a decoder error,
// or a decoder that falls too far behind, the stream is dropped up to the next
// keyframe, which the page asks for by subscribing again. Nothing decoded from
// before is shown after that.

import * as fbs from 'orvane-fbs';

import { drawDecoded } from './pictures';
import { figuresOf, state } from './state';
import type { DecodeRequest, ErrorAnswer, FrameAnswer } from './video_worker';

// How the page decodes video, always in the video worker: with WebCodecs
// where the page has it (a secure context: localhost or https), else with
// the WebAssembly decoder; or not at all.
export type VideoDecoding = 'webcodecs' | 'wasm' | null;
export let decoding: VideoDecoding = null;

// Access units sent to the worker and not yet answered, past which the
// decoder counts as fallen behind.
const behindAfter = 30;

interface VideoStream {
  generation: number;
  waitingForKey: boolean;
  inFlight: number;
  errors: number;  // decoder errors since the last picture
}

// Decoder errors in a row, with no picture between them, after which the
// browser's decoder counts as unable to decode this video: the WebAssembly
// decoder takes over.
const webCodecsGivenUpAfter = 3;
const streams = new Map<string, VideoStream>();
let generations = 0;
let worker: Worker | null = null;
let askKeyframe: (key: string) => void = () => undefined;
let decodingChanged: () => void = () => undefined;

// Which decoding this page can do; ?decoder= picks one (for comparing them).
export async function findDecoding(asked: string | null): Promise<VideoDecoding> {
  const webCodecs = typeof VideoDecoder !== 'undefined' &&
    await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F', optimizeForLatency: true })
      .then((s) => s.supported === true, () => false);
  const wasm = typeof WebAssembly === 'object' && typeof Worker !== 'undefined';
  if (asked === 'webcodecs') decoding = webCodecs ? 'webcodecs' : null;
  else if (asked === 'wasm') decoding = wasm ? 'wasm' : null;
  else decoding = webCodecs ? 'webcodecs' : wasm ? 'wasm' : null;
  return decoding;
}

export function setKeyframeAsker(ask: (key: string) => void): void {
  askKeyframe = ask;
}

export function whenDecodingChanges(changed: () => void): void {
  decodingChanged = changed;
}

function streamOf(key: string): VideoStream {
  let s = streams.get(key);
  if (!s) {
    s = { generation: ++generations, waitingForKey: true, inFlight: 0, errors: 0 };
    streams.set(key, s);
  }
  return s;
}

// Drops what is being decoded of the stream and waits for a keyframe; asks
// for one unless the stream is simply starting again (a new subscription).
export function resetVideo(key: string, ask: boolean): void {
  const s = streams.get(key);
  if (!s) return;
  s.generation = ++generations;
  s.waitingForKey = true;
  s.inFlight = 0;
  worker?.postMessage({ type: 'reset', key });
  if (ask) askKeyframe(key);
}

export function resetAllVideo(): void {
  for (const key of streams.keys()) resetVideo(key, false);
}

export function forgetVideo(key: string): void {
  resetVideo(key, false);
  streams.delete(key);
}

function failed(key: string): void {
  state.videoResets++;
  resetVideo(key, true);
}

function receive(answer: FrameAnswer | ErrorAnswer): void {
  const s = streams.get(answer.key);
  if (!s || s.generation !== answer.generation) {
    if (answer.type === 'frame') answer.frame?.close();
    return;
  }
  if (answer.type === 'error') {
    if (++s.errors >= webCodecsGivenUpAfter && decoding === 'webcodecs') {
      decoding = 'wasm';
      s.errors = 0;
      decodingChanged();
    }
    failed(answer.key);
    return;
  }
  s.inFlight = Math.max(0, s.inFlight - answer.done);
  if (answer.frame || answer.rgba) s.errors = 0;
  if (answer.frame) {
    drawDecoded(answer.key, answer.frame, answer.frame.displayWidth, answer.frame.displayHeight, answer.arrival);
    answer.frame.close();
  } else if (answer.rgba) {
    const image = new ImageData(new Uint8ClampedArray(answer.rgba), answer.width!, answer.height!);
    drawDecoded(answer.key, image, answer.width!, answer.height!, answer.arrival);
  }
}

// The H.264 picture a camera or freespace message holds; null for any other message.
export function videoImage(message: fbs.Message): fbs.Image | null {
  const type = message.messageType();
  const frame = type === fbs.MessageType.CameraFrame ? (message.message(new fbs.CameraFrame()) as fbs.CameraFrame)
    : type === fbs.MessageType.FreespaceFrame ? (message.message(new fbs.FreespaceFrame()) as fbs.FreespaceFrame) : null;
  const image = frame?.image() ?? null;
  return image && image.format() === fbs.ImageFormat.h264 ? image : null;
}

// An H.264 access unit of stream `key`, arrived at `arrival` (performance.now()).
export function feedVideo(key: string, image: fbs.Image, arrival: number): void {
  const s = streamOf(key);
  const keyFrame = image.keyFrame();
  // The server moves a client between its layers at a keyframe.
  figuresOf(key).layer = image.layer() === fbs.VideoLayer.low ? 'low' : 'full';
  if (s.waitingForKey && !keyFrame) {
    state.videoSkipped++;
    return;
  }
  const data = image.plane0Array();
  if (!data || data.length === 0) return;
  s.waitingForKey = false;
  if (s.inFlight >= behindAfter) {
    failed(key);
    return;
  }
  if (!worker) {
    worker = new Worker('video_worker.js');
    worker.onmessage = (event: MessageEvent<FrameAnswer | ErrorAnswer>) => receive(event.data);
  }
  const copy = data.slice();  // its own buffer, handed to the worker
  s.inFlight++;
  const request: DecodeRequest = {
    type: 'decode', key, data: copy, keyFrame, arrival, generation: s.generation,
    width: image.width(), height: image.height(), wasm: decoding === 'wasm',
  };
  worker.postMessage(request, [copy.buffer]);
}
