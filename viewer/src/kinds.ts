// The stream kinds, in one table: the name in stream keys and the page's
// address, the message type, the tick boxes it offers, how to subscribe, which
// item a message belongs to, how to show it, and what to forget when it is
// unticked. Adding a kind adds one row.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';

import * as decode from './decode';
import { removePicture } from './pictures';
import { lidarClouds, radarClouds, state } from './state';

export interface Kind {
  name: string;
  type: fbs.MessageType;
  // Tick boxes: the indices offered, in a box of the kind's own; or, for a
  // kind without an index, one tick box labelled `label` in the box "other".
  indices: number[] | null;
  label: string;
  // The payload of a subscription to item `index`.
  payload(b: flatbuffers.Builder, index: number): number;
  // The item a message of this kind belongs to.
  indexOf(message: fbs.Message): number;
  // Shows the message and returns its summary for the rate table; null
  // when it held nothing to show.
  show(message: fbs.Message, key: string): string | null;
  // Forgets what is shown of item `index` once it is unticked.
  forget(index: number, key: string): void;
}

function table(b: flatbuffers.Builder, start: (b: flatbuffers.Builder) => void, end: (b: flatbuffers.Builder) => number): number {
  start(b);
  return end(b);
}

// The image of a picture subscription: the form the page wants its pictures in.
function pictureForm(b: flatbuffers.Builder): number {
  fbs.Image.startImage(b);
  // passthrough is the default, and an image is a request even without it.
  if (!state.rawPictures) fbs.Image.addFormat(b, fbs.ImageFormat.jpeg);
  return fbs.Image.endImage(b);
}

export const kinds: Kind[] = [
  {
    name: 'radar',
    type: fbs.MessageType.RadarPointCloud,
    indices: [0, 1, 2, 3],
    label: 'radar',
    payload: (b, i) => fbs.RadarPointCloud.createRadarPointCloud(b, i, fbs.RadarRange.unknown_range, 0),
    indexOf: (m) => (m.message(new fbs.RadarPointCloud()) as fbs.RadarPointCloud).radarIndex(),
    show: (m) => decode.radar(m.message(new fbs.RadarPointCloud()) as fbs.RadarPointCloud),
    forget: (i) => radarClouds.delete(i),
  },
  {
    name: 'lidar',
    type: fbs.MessageType.LidarPointCloud,
    indices: [0, 1],
    label: 'lidar',
    payload: (b, i) =>
      fbs.LidarPointCloud.createLidarPointCloud(
        b, i, 0, state.rawClouds ? fbs.PointEncoding.points : fbs.PointEncoding.compressed, 0, state.voxelSize),
    indexOf: (m) => (m.message(new fbs.LidarPointCloud()) as fbs.LidarPointCloud).lidarIndex(),
    show: (m) => decode.lidar(m.message(new fbs.LidarPointCloud()) as fbs.LidarPointCloud),
    forget: (i) => lidarClouds.delete(i),
  },
  {
    name: 'camera',
    type: fbs.MessageType.CameraFrame,
    indices: [0, 1],
    label: 'camera',
    payload: (b, i) => {
      const image = pictureForm(b);
      return table(b, fbs.CameraFrame.startCameraFrame, (b) => {
        fbs.CameraFrame.addCameraIndex(b, i);
        fbs.CameraFrame.addImage(b, image);
        return fbs.CameraFrame.endCameraFrame(b);
      });
    },
    indexOf: (m) => (m.message(new fbs.CameraFrame()) as fbs.CameraFrame).cameraIndex(),
    show: (m, key) => decode.picture((m.message(new fbs.CameraFrame()) as fbs.CameraFrame).image(), key),
    forget: (_i, key) => removePicture(key),
  },
  {
    name: 'freespace',
    type: fbs.MessageType.FreespaceFrame,
    indices: [0, 1],
    label: 'freespace',
    payload: (b, i) => {
      const image = pictureForm(b);
      return table(b, fbs.FreespaceFrame.startFreespaceFrame, (b) => {
        fbs.FreespaceFrame.addCameraIndex(b, i);
        fbs.FreespaceFrame.addImage(b, image);
        return fbs.FreespaceFrame.endFreespaceFrame(b);
      });
    },
    indexOf: (m) => (m.message(new fbs.FreespaceFrame()) as fbs.FreespaceFrame).cameraIndex(),
    show: (m, key) => decode.picture((m.message(new fbs.FreespaceFrame()) as fbs.FreespaceFrame).image(), key),
    forget: (_i, key) => removePicture(key),
  },
  {
    name: 'entities',
    type: fbs.MessageType.EntitiesList,
    indices: null,
    label: 'entities',
    payload: (b) => fbs.EntitiesList.createEntitiesList(b, 0),
    indexOf: () => 0,
    show: (m) => decode.entities(m.message(new fbs.EntitiesList()) as fbs.EntitiesList),
    forget: () => (state.entities = []),
  },
  {
    name: 'localization',
    type: fbs.MessageType.Localization,
    indices: null,
    label: 'position',
    payload: (b) => table(b, fbs.Localization.startLocalization, fbs.Localization.endLocalization),
    indexOf: () => 0,
    show: (m) => decode.localization(m.message(new fbs.Localization()) as fbs.Localization),
    forget: () => undefined,
  },
];

export const kindOfType = new Map<fbs.MessageType, Kind>(kinds.map((k) => [k.type, k]));
const kindOfName = new Map<string, Kind>(kinds.map((k) => [k.name, k]));

export interface Stream {
  kind: Kind;
  index: number;
}

// "radar:1", or just the name for a kind without an index.
export function keyOf(s: Stream): string {
  return s.kind.indices ? `${s.kind.name}:${s.index}` : s.kind.name;
}

export function parseStream(text: string): Stream | null {
  const [name, index] = text.trim().split(':');
  const kind = kindOfName.get(name);
  if (!kind) return null;
  const n = index === undefined ? 0 : Number(index);
  if (!Number.isInteger(n) || n < 0 || n > 127) return null;
  return { kind, index: n };
}
