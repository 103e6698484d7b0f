// What the modules share: the streams picked, the newest message of each not
// yet drawn, the rates, and what the bird's-eye view draws.

export interface Cloud {
  x: Float32Array;
  y: Float32Array;
  value: Float32Array;  // SNR or intensity
  count: number;
}

export interface Rate {
  messages: number;
  bytes: number;
  summary: string;
}

export interface Entity {
  x: number;
  y: number;
  cls: number;
  velocity: number;
}

export const selected = new Set<string>();
export const latest = new Map<string, Uint8Array>();  // newest undecoded message per stream
export const rates = new Map<string, Rate>();
export const radarClouds = new Map<number, Cloud>();
export const lidarClouds = new Map<number, Cloud>();

export const state = {
  entities: [] as Entity[],
  paused: false,
  viewDirty: true,
  messagesTotal: 0,
  picturesShown: 0,
  decodeErrors: 0,
  // Camera and freespace pictures are asked for as JPEG unless this is set.
  rawPictures: false,
  // Lidar clouds are asked for packed unless this is set, thinned to
  // voxelSize metres (0: not thinned).
  rawClouds: false,
  voxelSize: 0,
  cloudsShown: 0,
};

// The cloud of `index` in `map`, with room for `count` points.
export function cloudOf(map: Map<number, Cloud>, index: number, count: number): Cloud {
  let cloud = map.get(index);
  if (!cloud || cloud.x.length < count) {
    const size = Math.max(count, 1024);
    cloud = { x: new Float32Array(size), y: new Float32Array(size), value: new Float32Array(size), count: 0 };
    map.set(index, cloud);
  }
  cloud.count = count;
  return cloud;
}
