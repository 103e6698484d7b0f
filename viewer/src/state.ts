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

// What the page measures of each picture stream it draws: the form of its
// last picture, the pictures drawn and the bytes received since the last
// rates update, and the time from each picture's message arriving to its
// drawing (ms, the newest last).
export interface PictureFigures {
  form: string;
  layer: string;  // of H.264: the layer the server sends ('full' or 'low')
  drawn: number;
  delays: number[];
}

export type PictureForm = 'video' | 'jpeg' | 'raw';

export const selected = new Set<string>();
export const latest = new Map<string, Uint8Array>();  // newest undecoded message per stream
export const arrivals = new Map<string, number>();  // when each of those arrived (performance.now())
export const pictureFigures = new Map<string, PictureFigures>();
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
  // The form camera and freespace pictures are asked for in: video where
  // the page can decode it, else JPEG; or as the user picks.
  pictureForm: 'jpeg' as PictureForm,
  // Of video: the layer kept (?layer=full or low), or the one the link
  // carries, as the server chooses.
  videoLayer: 'by_link' as 'by_link' | 'full' | 'low',
  videoResets: 0,  // decoder errors and decoders fallen behind, each followed by a wait for a keyframe
  videoSkipped: 0,  // access units dropped while waiting for a keyframe
  // Lidar clouds are asked for packed unless this is set, thinned to
  // voxelSize metres (0: not thinned).
  rawClouds: false,
  voxelSize: 0,
  cloudsShown: 0,
};

export function figuresOf(key: string): PictureFigures {
  let f = pictureFigures.get(key);
  if (!f) {
    f = { form: '', layer: 'full', drawn: 0, delays: [] };
    pictureFigures.set(key, f);
  }
  return f;
}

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
