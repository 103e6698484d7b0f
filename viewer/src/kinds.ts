// The stream kinds: the schema's table of kinds (their names in stream keys
// and the page's address, message types, items, tick boxes and how to
// subscribe), with what the page does with each: how to show a message and
// what to forget when it is unticked.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';
import { KindRow, kindRows, SubscriptionForm } from 'orvane-kinds';

import * as decode from './decode';
import { removePicture } from './pictures';
import { lidarClouds, pictureFigures, radarClouds, state } from './state';
import { forgetVideo } from './video';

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

interface Display {
  show(message: fbs.Message, key: string): string | null;
  forget(index: number, key: string): void;
}

// The image of a picture subscription: the form the page wants its pictures in.
function pictureForm(b: flatbuffers.Builder): number {
  fbs.Image.startImage(b);
  // passthrough is the default, and an image is a request even without it.
  if (state.pictureForm === 'video') {
    fbs.Image.addFormat(b, fbs.ImageFormat.h264);
    if (state.videoLayer !== 'by_link')
      fbs.Image.addLayer(b, state.videoLayer === 'full' ? fbs.VideoLayer.full : fbs.VideoLayer.low);
  } else if (state.pictureForm === 'jpeg') fbs.Image.addFormat(b, fbs.ImageFormat.jpeg);
  return fbs.Image.endImage(b);
}

// What the page asks of a kind's stream besides the item.
function formOf(row: KindRow): SubscriptionForm {
  if (row.forms === 'pictures') return { image: pictureForm };
  if (row.forms === 'clouds')
    return { encoding: state.rawClouds ? fbs.PointEncoding.points : fbs.PointEncoding.compressed, voxelSize: state.voxelSize };
  return {};
}

function forgetPicture(key: string): void {
  forgetVideo(key);
  removePicture(key);
  pictureFigures.delete(key);
}

// How the page shows each kind. A kind the page cannot show yet is listed
// and counted, and shows nothing.
const displays = new Map<fbs.MessageType, Display>([
  [fbs.MessageType.RadarPointCloud, {
    show: (m) => decode.radar(m.message(new fbs.RadarPointCloud()) as fbs.RadarPointCloud),
    forget: (i) => radarClouds.delete(i),
  }],
  [fbs.MessageType.LidarPointCloud, {
    show: (m) => decode.lidar(m.message(new fbs.LidarPointCloud()) as fbs.LidarPointCloud),
    forget: (i) => lidarClouds.delete(i),
  }],
  [fbs.MessageType.CameraFrame, {
    show: (m, key) => decode.picture((m.message(new fbs.CameraFrame()) as fbs.CameraFrame).image(), key),
    forget: (_i, key) => forgetPicture(key),
  }],
  [fbs.MessageType.FreespaceFrame, {
    show: (m, key) => decode.picture((m.message(new fbs.FreespaceFrame()) as fbs.FreespaceFrame).image(), key),
    forget: (_i, key) => forgetPicture(key),
  }],
  [fbs.MessageType.EntitiesList, {
    show: (m) => decode.entities(m.message(new fbs.EntitiesList()) as fbs.EntitiesList),
    forget: () => (state.entities = []),
  }],
  [fbs.MessageType.Localization, {
    show: (m) => decode.localization(m.message(new fbs.Localization()) as fbs.Localization),
    forget: () => undefined,
  }],
]);

const nothingShown: Display = { show: () => null, forget: () => undefined };

export const kinds: Kind[] = kindRows.map((row) => {
  const display = displays.get(row.type) ?? nothingShown;
  return {
    name: row.name,
    type: row.type,
    indices: row.item ? Array.from({ length: row.offered }, (_, i) => i) : null,
    label: row.label,
    payload: (b, i) => row.subscription(b, i, formOf(row)),
    indexOf: (m) => row.itemOf(m),
    show: display.show,
    forget: display.forget,
  };
});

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
