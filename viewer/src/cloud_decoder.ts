// Packed lidar clouds (docs/packed_clouds.md) back to positions and
// intensities. Pure: the worker runs it, off the page's main thread.

import { decompress } from 'fzstd';

export interface DecodedCloud {
  x: Float32Array;
  y: Float32Array;
  z: Float32Array;
  intensity: Uint8Array;
  count: number;
}

const headerSize = 20;

// The point count a packed cloud's header gives; throws when it is no packed cloud.
export function packedCount(packed: Uint8Array): number {
  if (packed.length < headerSize) throw new Error('a packed cloud is cut short in its header');
  if (packed[0] !== 0x4f || packed[1] !== 0x50 || packed[2] !== 0x43 || packed[3] !== 1)
    throw new Error('a packed cloud does not start with OPC and version 1');
  return new DataView(packed.buffer, packed.byteOffset, packed.byteLength).getUint32(4, true);
}

// Throws for anything that is not a whole, consistent packed cloud.
export function unpack(packed: Uint8Array, maxPoints = 16_000_000): DecodedCloud {
  const count = packedCount(packed);
  if (count > maxPoints) throw new Error(`a packed cloud of ${count} points is too large`);
  const view = new DataView(packed.buffer, packed.byteOffset, packed.byteLength);
  const step = view.getFloat32(8, true);
  const stride = view.getUint16(12, true);
  const planesSize = view.getUint32(16, true);
  if (!(step > 0) || !Number.isFinite(step)) throw new Error("a packed cloud's step is not a positive number");
  if (stride === 0) throw new Error("a packed cloud's stride is 0");
  if (view.getUint16(14, true) !== 0) throw new Error('a packed cloud has flags this viewer does not know');
  if (planesSize !== 13 * count) throw new Error("a packed cloud's planes are not 13 bytes a point");
  const planes = count ? decompress(packed.subarray(headerSize), new Uint8Array(planesSize)) : new Uint8Array(0);
  if (planes.length !== planesSize) throw new Error("a packed cloud's zstd frame holds the wrong number of bytes");
  const q = new Int32Array(3 * count);
  const out: DecodedCloud = {
    x: new Float32Array(count),
    y: new Float32Array(count),
    z: new Float32Array(count),
    intensity: planes.slice(12 * count, 13 * count),
    count,
  };
  const axes = [out.x, out.y, out.z];
  for (let axis = 0; axis < 3; axis++) {
    const b0 = 4 * axis * count;
    const target = axes[axis];
    for (let i = 0; i < count; i++) {
      const u =
        (planes[b0 + i] | (planes[b0 + count + i] << 8) | (planes[b0 + 2 * count + i] << 16) |
          (planes[b0 + 3 * count + i] << 24)) >>> 0;
      const d = (u >>> 1) ^ -(u & 1);
      const value = (d + (i >= stride ? q[3 * (i - stride) + axis] : 0)) | 0;
      q[3 * i + axis] = value;
      target[i] = value * step;
    }
  }
  return out;
}
