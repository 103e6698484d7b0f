// Camera and freespace pictures, one canvas per stream.

import * as fbs from 'orvane-fbs';

import { element } from './dom';
import { arrivals, figuresOf, state } from './state';

interface PictureView {
  canvas: HTMLCanvasElement;
  caption: HTMLElement;
  image: ImageData | null;
  summary: string;  // size and format of the last picture, or why it is not shown
  rate: string;  // the stream's bytes a second
  // A JPEG being decoded, and the newest one waiting for it to finish, with
  // when its message arrived.
  decoding: boolean;
  waiting: { file: Blob; arrival: number } | null;
}
const pictureViews = new Map<string, PictureView>();

function pictureView(key: string): PictureView {
  let view = pictureViews.get(key);
  if (!view) {
    const box = document.createElement('div');
    box.className = 'picture';
    box.dataset.stream = key;
    const canvas = document.createElement('canvas');
    const caption = document.createElement('div');
    caption.className = 'caption';
    box.append(canvas, caption);
    element('pictures').append(box);
    view = { canvas, caption, image: null, summary: '', rate: '', decoding: false, waiting: null };
    pictureViews.set(key, view);
  }
  return view;
}

export function removePicture(key: string): void {
  const picture = pictureViews.get(key);
  if (picture) {
    picture.canvas.parentElement?.remove();
    pictureViews.delete(key);
  }
}

// A picture drawn: counted, with the time since its message arrived (the
// last 100 kept).
function drawn(key: string, form: string, arrival: number): void {
  const f = figuresOf(key);
  if (f.form !== form) f.delays = [];
  f.form = form;
  f.drawn++;
  f.delays.push(performance.now() - arrival);
  if (f.delays.length > 100) f.delays.shift();
  state.picturesShown++;
}

// A decoded video picture, drawn on the stream's canvas.
export function drawDecoded(key: string, source: CanvasImageSource | ImageData, w: number, h: number, arrival: number): void {
  const view = pictureView(key);
  if (view.canvas.width !== w || view.canvas.height !== h) {
    view.canvas.width = w;
    view.canvas.height = h;
    view.image = null;
  }
  const context = view.canvas.getContext('2d')!;
  if (source instanceof ImageData) context.putImageData(source, 0, 0);
  else context.drawImage(source, 0, 0, w, h);
  drawn(key, 'h264', arrival);
  const summary = `${w}x${h} h264`;
  if (view.summary !== summary) {
    view.summary = summary;
    caption(key, view);
  }
}

// What the server said of the stream's video subscription: the reason it
// cannot send it, shown in place of the picture's size, or null once it can.
export function showRefusal(key: string, refused: string | null): void {
  const view = pictureView(key);
  if (refused !== null) view.summary = `refused: ${refused}`;
  else if (view.summary.startsWith('refused: ')) view.summary = '';
  caption(key, view);
}

function caption(key: string, view: PictureView): void {
  view.caption.textContent = `${key}: ${view.summary}${view.rate ? ` · ${view.rate}` : ''}`;
}

// The stream's bytes a second, shown beside its picture (raw planes cost
// many times what JPEG does).
export function showPictureRate(key: string, bytesPerSecond: number): void {
  const view = pictureViews.get(key);
  if (!view) return;
  view.rate = `${(bytesPerSecond / 1000).toFixed(1)} kB/s`;
  caption(key, view);
}

// Decodes JPEG files with createImageBitmap, which does it off the main
// thread, one at a time per stream: a newer file replaces one still waiting,
// so a slow decode costs this stream pictures and the others nothing.
function decodeJpeg(key: string, view: PictureView, file: Blob, arrival: number): void {
  if (view.decoding) {
    view.waiting = { file, arrival };
    return;
  }
  view.decoding = true;
  createImageBitmap(file)
    .then((bitmap) => {
      if (pictureViews.get(key) !== view) return;
      if (view.canvas.width !== bitmap.width || view.canvas.height !== bitmap.height) {
        view.canvas.width = bitmap.width;
        view.canvas.height = bitmap.height;
        view.image = null;
      }
      view.canvas.getContext('2d')!.drawImage(bitmap, 0, 0);
      bitmap.close();
      drawn(key, 'jpeg', arrival);
    })
    .catch(() => {
      state.decodeErrors++;
    })
    .finally(() => {
      view.decoding = false;
      const next = view.waiting;
      view.waiting = null;
      if (next && pictureViews.get(key) === view) decodeJpeg(key, view, next.file, next.arrival);
    });
}

function clamp(v: number): number {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Draws `image` in the stream's canvas; returns its summary.
export function showPicture(key: string, image: fbs.Image): string {
  const view = pictureView(key);
  const w = image.width(), h = image.height();
  const format = image.format();
  const plane0 = image.plane0Array();
  const names = ['passthrough', 'rgb888', 'rgba8888', 'yuv420p', 'jpeg', 'h264', 'vp8', 'vp9'];
  const summary = `${w}x${h} ${names[format] ?? format}`;
  const shown = (why = ''): string => {
    view.summary = summary + why;
    caption(key, view);
    return summary;
  };
  const arrival = arrivals.get(key) ?? performance.now();
  if (format === fbs.ImageFormat.passthrough || format >= fbs.ImageFormat.h264 || !plane0 || w === 0 || h === 0)
    return shown(`, ${plane0?.length ?? 0} bytes (not shown)`);
  if (format === fbs.ImageFormat.jpeg) {
    decodeJpeg(key, view, new Blob([plane0], { type: 'image/jpeg' }), arrival);
    return shown();
  }
  if (!view.image || view.image.width !== w || view.image.height !== h) {
    view.canvas.width = w;
    view.canvas.height = h;
    view.image = new ImageData(w, h);
  }
  const out = view.image.data;
  const pixels = w * h;
  if (format === fbs.ImageFormat.rgb888 && plane0.length >= pixels * 3) {
    for (let i = 0, j = 0; i < pixels; i++, j += 3) {
      out[4 * i] = plane0[j];
      out[4 * i + 1] = plane0[j + 1];
      out[4 * i + 2] = plane0[j + 2];
      out[4 * i + 3] = 255;
    }
  } else if (format === fbs.ImageFormat.rgba8888 && plane0.length >= pixels * 4) {
    out.set(plane0.subarray(0, pixels * 4));
  } else if (format === fbs.ImageFormat.yuv420p) {
    const u = image.plane1Array(), v = image.plane2Array();
    const cw = (w + 1) >> 1, ch = (h + 1) >> 1;
    if (!u || !v || plane0.length < pixels || u.length < cw * ch || v.length < cw * ch) return shown(', planes too short');
    for (let row = 0; row < h; row++) {
      const crow = (row >> 1) * cw;
      for (let col = 0; col < w; col++) {
        const y = 1.164 * (plane0[row * w + col] - 16);
        const cu = u[crow + (col >> 1)] - 128, cv = v[crow + (col >> 1)] - 128;
        const o = 4 * (row * w + col);
        out[o] = clamp(y + 1.596 * cv);
        out[o + 1] = clamp(y - 0.392 * cu - 0.813 * cv);
        out[o + 2] = clamp(y + 2.017 * cu);
        out[o + 3] = 255;
      }
    }
  } else {
    return shown(', planes too short');
  }
  view.canvas.getContext('2d')!.putImageData(view.image, 0, 0);
  drawn(key, 'raw', arrival);
  return shown();
}
