// Lidar clouds as the page asks for them: packed unless "raw clouds" is
// ticked, thinned to the chosen voxel size; packed ones are unpacked by the
// cloud worker, and the newest cloud of each lidar is drawn when it is back.

import * as fbs from 'orvane-fbs';

import { packedCount } from './cloud_decoder';
import { cloudOf, lidarClouds, selected, state } from './state';

interface Answer {
  index: number;
  x?: Float32Array;
  y?: Float32Array;
  intensity?: Uint8Array;
  count?: number;
  error?: string;
}

let worker: Worker | null = null;
// Lidars whose cloud is with the worker; a newer one waits in `waiting`.
const busy = new Set<number>();
const waiting = new Map<number, Uint8Array>();

function post(index: number, packed: Uint8Array): void {
  if (!worker) {
    worker = new Worker('cloud_worker.js');
    worker.onmessage = (event: MessageEvent<Answer>) => receive(event.data);
  }
  busy.add(index);
  worker.postMessage({ index, packed }, [packed.buffer]);
}

function receive(answer: Answer): void {
  busy.delete(answer.index);
  if (answer.error !== undefined) {
    state.decodeErrors++;
  } else if (selected.has(`lidar:${answer.index}`)) {
    const n = answer.count!;
    const cloud = cloudOf(lidarClouds, answer.index, n);
    cloud.x.set(answer.x!);
    cloud.y.set(answer.y!);
    for (let i = 0; i < n; i++) cloud.value[i] = answer.intensity![i];
    state.cloudsShown++;
    state.viewDirty = true;
  }
  const next = waiting.get(answer.index);
  if (next) {
    waiting.delete(answer.index);
    post(answer.index, next);
  }
}

// Shows a packed cloud once the worker has unpacked it; the summary from its header.
export function showPacked(m: fbs.LidarPointCloud): string {
  const bytes = m.packedPointsArray();
  if (!bytes) return 'no points';
  const count = packedCount(bytes);
  // A copy of its own, handed to the worker.
  const packed = bytes.slice();
  if (busy.has(m.lidarIndex())) waiting.set(m.lidarIndex(), packed);
  else post(m.lidarIndex(), packed);
  return summary(count, m.voxelSize(), true);
}

export function summary(count: number, voxel: number, packed: boolean): string {
  return `${count} points${packed ? ', packed' : ''}${voxel > 0 ? `, voxel ${voxel} m` : ''}`;
}

// The thinning the page asks for, in metres: 0 (off), 0.1, 0.2 or 0.5.
export const voxelSizes = [0, 0.1, 0.2, 0.5];
