// The page's video worker: decodes each camera's H.264 access units off the
// main thread, with WebCodecs where the page has it (a secure context) and
// with a WebAssembly decoder elsewhere, and hands each picture back.
//
// Takes {type: 'decode', key, data, keyFrame, arrival, generation, ...} and
// {type: 'reset', key}; answers {type: 'frame', key, arrival, generation,
// done, frame} (a VideoFrame) or {..., width, height, rgba} (an RGBA buffer),
// or with no picture when an access unit gave none, and {type: 'error', key,
// generation, message}. `done` counts the access units the answer settles.
// After an error the stream's decoder is gone: the page sends nothing more
// of the stream before a keyframe.

import { H264Decoder } from 'h264decoder';

import { codecOf } from './h264';

export interface DecodeRequest {
  type: 'decode';
  key: string;
  data: Uint8Array;
  keyFrame: boolean;
  arrival: number;
  generation: number;
  width: number;  // the picture's, as the message gives it
  height: number;
  wasm: boolean;  // the WebAssembly decoder even where WebCodecs is there
}
export interface ResetRequest {
  type: 'reset';
  key: string;
}
export interface FrameAnswer {
  type: 'frame';
  key: string;
  arrival: number;
  generation: number;
  done: number;
  frame?: VideoFrame;
  width?: number;
  height?: number;
  rgba?: ArrayBuffer;
}
export interface ErrorAnswer {
  type: 'error';
  key: string;
  generation: number;
  message: string;
}

const scope = self as unknown as Worker;

interface Stream {
  generation: number;
  codec: string;
  decode(request: DecodeRequest): void;
  close(): void;
}
const streams = new Map<string, Stream>();

function fail(key: string, generation: number, message: string): void {
  const stream = streams.get(key);
  // (a decoder let go of may still report: the stream's newer one stays)
  if (stream && stream.generation === generation) {
    stream.close();
    streams.delete(key);
  }
  scope.postMessage({ type: 'error', key, generation, message } as ErrorAnswer);
}

// WebCodecs: the browser's own decoder, told to give each picture as soon as
// it is decoded. Each chunk's timestamp finds its arrival again.
function webCodecsStream(key: string, generation: number, codec: string): Stream {
  const arrivals = new Map<number, number>();
  let count = 0;
  const decoder = new VideoDecoder({
    output: (frame) => {
      const arrival = arrivals.get(frame.timestamp) ?? performance.now();
      // Pictures come in order (no B-frames): any earlier chunk gave none.
      let done = 0;
      for (const t of arrivals.keys()) {
        if (t > frame.timestamp) break;
        arrivals.delete(t);
        done++;
      }
      scope.postMessage({ type: 'frame', key, arrival, generation, done, frame } as FrameAnswer,
        [frame as unknown as Transferable]);
    },
    error: (e) => fail(key, generation, `the browser's decoder failed: ${e.message}`),
  });
  decoder.configure({ codec, optimizeForLatency: true });
  return {
    generation,
    codec,
    decode: (r) => {
      const timestamp = count++;
      arrivals.set(timestamp, r.arrival);
      decoder.decode(new EncodedVideoChunk({ type: r.keyFrame ? 'key' : 'delta', timestamp, data: r.data }));
    },
    close: () => {
      if (decoder.state !== 'closed') decoder.close();
    },
  };
}

// The top left w x h of a decoded stride x rows yuv420p picture (whole
// macroblocks: 640x360 decodes as 640x368) in RGBA, BT.601 video range as
// the raw yuv420p pictures are drawn.
function toRgba(yuv: Uint8Array, stride: number, rows: number, w: number, h: number): ArrayBuffer {
  const out = new Uint8ClampedArray(w * h * 4);
  const cw = stride >> 1;
  const u0 = stride * rows, v0 = u0 + cw * (rows >> 1);
  for (let row = 0; row < h; row++) {
    const crow = (row >> 1) * cw;
    for (let col = 0; col < w; col++) {
      const y = 1.164 * (yuv[row * stride + col] - 16);
      const cu = yuv[u0 + crow + (col >> 1)] - 128, cv = yuv[v0 + crow + (col >> 1)] - 128;
      const o = 4 * (row * w + col);
      out[o] = y + 1.596 * cv;
      out[o + 1] = y - 0.392 * cu - 0.813 * cv;
      out[o + 2] = y + 2.017 * cu;
      out[o + 3] = 255;
    }
  }
  return out.buffer;
}

// The most an access unit may hold: the WebAssembly decoder copies each
// into a buffer of 1 MiB.
const wasmMostBytes = 1024 * 1024;

// The WebAssembly decoder (constrained baseline, as the server encodes).
function wasmStream(key: string, generation: number, codec: string): Stream {
  const decoder = new H264Decoder();
  return {
    generation,
    codec,
    decode: (r) => {
      if (r.data.length > wasmMostBytes) throw new Error(`an access unit of ${r.data.length} bytes is too large`);
      const result = decoder.decode(r.data);
      if (result === H264Decoder.PIC_RDY) {
        const width = Math.min(r.width || decoder.width, decoder.width);
        const height = Math.min(r.height || decoder.height, decoder.height);
        const rgba = toRgba(decoder.pic, decoder.width, decoder.height, width, height);
        scope.postMessage({ type: 'frame', key, arrival: r.arrival, generation, done: 1, width, height, rgba } as FrameAnswer,
          [rgba]);
      } else if (result === H264Decoder.RDY || result === H264Decoder.HDRS_RDY) {
        scope.postMessage({ type: 'frame', key, arrival: r.arrival, generation, done: 1 } as FrameAnswer);
      } else {
        fail(key, generation, `the decoder refused an access unit (${result})`);
      }
    },
    close: () => undefined,
  };
}

scope.onmessage = (event: MessageEvent<DecodeRequest | ResetRequest>) => {
  const r = event.data;
  if (r.type === 'reset') {
    streams.get(r.key)?.close();
    streams.delete(r.key);
    return;
  }
  let stream = streams.get(r.key);
  try {
    const codec = r.keyFrame ? codecOf(r.data) : null;
    if (r.keyFrame && !codec) throw new Error('a keyframe without an SPS');
    // A new decoder for a new start, and for another profile or level.
    if (stream && (stream.generation !== r.generation || (codec && codec !== stream.codec))) {
      stream.close();
      streams.delete(r.key);
      stream = undefined;
    }
    if (!stream) {
      if (!codec) {
        // The page waits for a keyframe: this is a late one.
        scope.postMessage({ type: 'frame', key: r.key, arrival: r.arrival, generation: r.generation, done: 1 } as FrameAnswer);
        return;
      }
      stream = !r.wasm && typeof VideoDecoder !== 'undefined'
        ? webCodecsStream(r.key, r.generation, codec)
        : wasmStream(r.key, r.generation, codec);
      streams.set(r.key, stream);
    }
    stream.decode(r);
  } catch (e) {
    fail(r.key, r.generation, String(e));
  }
};
