// H.264 access units in fragmented MP4, for Media Source: an init segment
// whose avcC holds the SPS and PPS, and one moof and mdat for each access
// unit. Pure.

import { nalPps, nalSps, nalType, nalUnits } from './h264';

export const timescale = 90000;

function box(type: string, ...parts: Uint8Array[]): Uint8Array {
  const size = 8 + parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, size);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  let at = 8;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Big-endian fields: [value, bytes].
function fields(...values: [number, number][]): Uint8Array {
  const out = new Uint8Array(values.reduce((n, [, b]) => n + b, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const [v, bytes] of values) {
    if (bytes === 1) view.setUint8(at, v);
    else if (bytes === 2) view.setUint16(at, v);
    else if (bytes === 4) view.setUint32(at, v >>> 0);
    else if (bytes === 8) {
      view.setUint32(at, Math.floor(v / 2 ** 32));
      view.setUint32(at + 4, v >>> 0);
    }
    at += bytes;
  }
  return out;
}

const zeros = (n: number) => new Uint8Array(n);
const matrix = fields([0x00010000, 4], [0, 4], [0, 4], [0, 4], [0x00010000, 4], [0, 4], [0, 4], [0, 4], [0x40000000, 4]);
const ascii = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));

export interface ParameterSets {
  sps: Uint8Array;
  pps: Uint8Array;
}

export function parameterSets(au: Uint8Array): ParameterSets | null {
  let sps: Uint8Array | null = null, pps: Uint8Array | null = null;
  for (const unit of nalUnits(au)) {
    if (nalType(unit) === nalSps) sps = unit;
    else if (nalType(unit) === nalPps) pps = unit;
  }
  return sps && pps ? { sps, pps } : null;
}

export function initSegment(width: number, height: number, p: ParameterSets): Uint8Array {
  const avcC = box('avcC', fields([1, 1], [p.sps[1], 1], [p.sps[2], 1], [p.sps[3], 1], [0xff, 1], [0xe1, 1],
    [p.sps.length, 2]), p.sps, fields([1, 1], [p.pps.length, 2]), p.pps);
  const avc1 = box('avc1', zeros(6), fields([1, 2]), zeros(16), fields([width, 2], [height, 2], [0x00480000, 4],
    [0x00480000, 4], [0, 4], [1, 2]), zeros(32), fields([0x18, 2], [0xffff, 2]), avcC);
  const stbl = box('stbl', box('stsd', fields([0, 4], [1, 4]), avc1), box('stts', zeros(8)), box('stsc', zeros(8)),
    box('stsz', zeros(12)), box('stco', zeros(8)));
  const minf = box('minf', box('vmhd', fields([1, 4]), zeros(8)),
    box('dinf', box('dref', fields([0, 4], [1, 4]), box('url ', fields([1, 4])))), stbl);
  const mdia = box('mdia', box('mdhd', zeros(12), fields([timescale, 4], [0, 4], [0x55c4, 2], [0, 2])),
    box('hdlr', zeros(8), ascii('vide'), zeros(12), ascii('video\0')), minf);
  const tkhd = box('tkhd', fields([3, 4], [0, 4], [0, 4], [1, 4], [0, 4], [0, 4]), zeros(8), fields([0, 2], [0, 2], [0, 2], [0, 2]),
    matrix, fields([width << 16, 4], [height << 16, 4]));
  const mvhd = box('mvhd', zeros(12), fields([1000, 4], [0, 4], [0x00010000, 4], [0x0100, 2]), zeros(10), matrix, zeros(24),
    fields([2, 4]));
  const mvex = box('mvex', box('trex', fields([0, 4], [1, 4], [1, 4], [0, 4], [0, 4], [0, 4])));
  return concat(box('ftyp', ascii('isom'), fields([0x200, 4]), ascii('isomiso6avc1mp41')),
    box('moov', mvhd, box('trak', tkhd, mdia), mvex));
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// One access unit as a fragment: its NAL units with four-byte lengths (the
// parameter sets are in the init segment), decoded at `time` for `duration`
// (both in timescale units).
export function mediaSegment(sequence: number, time: number, duration: number, keyFrame: boolean, au: Uint8Array): Uint8Array {
  const units = nalUnits(au).filter((u) => nalType(u) !== nalSps && nalType(u) !== nalPps && nalType(u) !== 9);
  const payload = concat(...units.flatMap((u) => [fields([u.length, 4]), u]));
  const trun = (offset: number) => box('trun', fields([0x000701, 4], [1, 4], [offset, 4], [duration, 4], [payload.length, 4],
    [keyFrame ? 0x02000000 : 0x01010000, 4]));
  const traf = (offset: number) => box('traf', box('tfhd', fields([0x020000, 4], [1, 4])),
    box('tfdt', fields([0x01000000, 4], [time, 8])), trun(offset));
  const moofSize = box('moof', box('mfhd', fields([0, 4], [sequence, 4])), traf(0)).length;
  const moof = box('moof', box('mfhd', fields([0, 4], [sequence, 4])), traf(moofSize + 8));
  return concat(moof, box('mdat', payload));
}
