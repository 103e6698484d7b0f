// Camera and freespace streams as H.264 video. Every access unit goes to the
// decoder as it arrives (none is dropped, as the newest-only drawing drops
// other messages): a stream starts at a keyframe, and after a decoder error,
// or a decoder that falls too far behind, the stream is dropped up to the next
// keyframe, which the page asks for by subscribing again. Nothing decoded from
// before is shown after that.

import * as fbs from 'orvane-fbs';

import { codecOf } from './h264';
import { initSegment, mediaSegment, parameterSets, timescale } from './fmp4';
import { drawDecoded } from './pictures';
import { state } from './state';
import type { DecodeRequest, ErrorAnswer, FrameAnswer } from './video_worker';

// How the page decodes video: WebCodecs in the video worker (a secure
// context), the WebAssembly decoder in the same worker, Media Source with
// fragmented MP4, or not at all.
export type VideoDecoding = 'webcodecs' | 'wasm' | 'mse' | null;
export let decoding: VideoDecoding = null;

// Access units sent to the worker and not yet answered, past which the
// decoder counts as fallen behind.
const behindAfter = 30;

interface VideoStream {
  generation: number;
  waitingForKey: boolean;
  inFlight: number;
  mse: MseStream | null;
}
const streams = new Map<string, VideoStream>();
let generations = 0;
let worker: Worker | null = null;
let askKeyframe: (key: string) => void = () => undefined;

// Which decoding this page can do; ?decoder= picks one (for comparing them).
export async function findDecoding(asked: string | null): Promise<VideoDecoding> {
  const webCodecs = typeof VideoDecoder !== 'undefined' &&
    await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F', optimizeForLatency: true })
      .then((s) => s.supported === true, () => false);
  const wasm = typeof WebAssembly === 'object' && typeof Worker !== 'undefined';
  const mse = typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01F"') &&
    typeof HTMLVideoElement.prototype.requestVideoFrameCallback === 'function';
  const can = { webcodecs: webCodecs, wasm, mse };
  if (asked === 'webcodecs' || asked === 'wasm' || asked === 'mse') decoding = can[asked] ? asked : null;
  else decoding = webCodecs ? 'webcodecs' : wasm ? 'wasm' : mse ? 'mse' : null;
  return decoding;
}

export function setKeyframeAsker(ask: (key: string) => void): void {
  askKeyframe = ask;
}

function streamOf(key: string): VideoStream {
  let s = streams.get(key);
  if (!s) {
    s = { generation: ++generations, waitingForKey: true, inFlight: 0, mse: null };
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
  s.mse?.close();
  s.mse = null;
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
  state.videoErrors++;
  resetVideo(key, true);
}

function receive(answer: FrameAnswer | ErrorAnswer): void {
  const s = streams.get(answer.key);
  if (!s || s.generation !== answer.generation) {
    if (answer.type === 'frame') answer.frame?.close();
    return;
  }
  if (answer.type === 'error') {
    failed(answer.key);
    return;
  }
  s.inFlight = Math.max(0, s.inFlight - 1);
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
  if (s.waitingForKey && !keyFrame) {
    state.videoSkipped++;
    return;
  }
  const data = image.plane0Array();
  if (!data || data.length === 0) return;
  s.waitingForKey = false;
  if (decoding === 'mse') {
    if (!s.mse) s.mse = new MseStream(key, s.generation);
    if (!s.mse.append(data, keyFrame, image.width(), image.height(), arrival)) failed(key);
    return;
  }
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
    type: 'decode', key, data: copy, keyFrame, arrival, generation: s.generation, wasm: decoding === 'wasm',
  };
  worker.postMessage(request, [copy.buffer]);
}

// Media Source: a hidden video element fed one fragment per access unit,
// kept at the live edge; each picture it presents is drawn on the stream's
// canvas.
class MseStream {
  private video = document.createElement('video');
  private source = new MediaSource();
  private buffer: SourceBuffer | null = null;
  private queue: Uint8Array[] = [];
  private sequence = 0;
  private start = -1;
  private last = 0;
  private codec = '';
  private width = 0;
  private height = 0;
  private arrivals = new Map<number, number>();  // media time in ticks -> arrival
  private closed = false;

  constructor(private key: string, private generation: number) {
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.src = URL.createObjectURL(this.source);
    this.source.addEventListener('sourceopen', () => this.pump());
    const onFrame = (_now: number, meta: VideoFrameCallbackMetadata) => {
      if (this.closed) return;
      const ticks = Math.round(meta.mediaTime * timescale);
      let arrival = this.arrivals.get(ticks);
      if (arrival === undefined) {
        // The nearest time (media times are rounded to microseconds).
        for (const [t, a] of this.arrivals) if (Math.abs(t - ticks) < 10) arrival = a;
      }
      for (const t of this.arrivals.keys()) if (t <= ticks) this.arrivals.delete(t);
      drawDecoded(this.key, this.video, meta.width, meta.height, arrival ?? performance.now());
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
    void this.generation;
  }

  append(au: Uint8Array, keyFrame: boolean, width: number, height: number, arrival: number): boolean {
    if (keyFrame) {
      const codec = codecOf(au);
      const sets = parameterSets(au);
      if (!codec || !sets) return false;
      if (codec !== this.codec || width !== this.width || height !== this.height) {
        this.queue.push(initSegment(width, height, sets));
        this.codec = codec;
        this.width = width;
        this.height = height;
      }
    }
    const now = Math.round((arrival * timescale) / 1000);
    if (this.start < 0) this.start = now;
    const time = Math.max(now - this.start, this.last + 1);
    this.last = time;
    this.arrivals.set(time, arrival);
    this.queue.push(mediaSegment(++this.sequence, time, Math.round(timescale / 25), keyFrame, au));
    this.pump();
    return true;
  }

  private open(codec: string): void {
    this.buffer = this.source.addSourceBuffer(`video/mp4; codecs="${codec}"`);
    this.buffer.mode = 'segments';
    this.buffer.addEventListener('updateend', () => this.pump());
  }

  private pump(): void {
    if (this.closed || this.source.readyState !== 'open') return;
    if (!this.buffer) {
      if (!this.codec) return;
      this.open(this.codec);
    }
    const b = this.buffer!;
    if (b.updating) return;
    // Live edge: never further behind than two pictures.
    if (b.buffered.length) {
      const end = b.buffered.end(b.buffered.length - 1);
      if (this.video.paused) void this.video.play().catch(() => undefined);
      if (end - this.video.currentTime > 0.1) this.video.currentTime = end - 0.01;
      if (this.video.currentTime - b.buffered.start(0) > 10) {
        b.remove(0, this.video.currentTime - 5);
        return;
      }
    }
    const next = this.queue.shift();
    if (next) b.appendBuffer(next);
  }

  close(): void {
    this.closed = true;
    URL.revokeObjectURL(this.video.src);
    this.video.removeAttribute('src');
    this.video.load();
  }
}
