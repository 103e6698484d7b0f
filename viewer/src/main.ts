// The viewer page: subscribes to the server's streams over the WebSocket it
// was served from, and shows them. Only the newest message of each stream is
// decoded, once per animation frame; older ones are dropped, so a large
// cloud or picture stream cannot make the page fall behind.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';

type Kind = 'radar' | 'lidar' | 'camera' | 'freespace' | 'entities' | 'localization';

interface Stream {
  kind: Kind;
  index: number;
}

const kindOfType = new Map<fbs.MessageType, Kind>([
  [fbs.MessageType.RadarPointCloud, 'radar'],
  [fbs.MessageType.LidarPointCloud, 'lidar'],
  [fbs.MessageType.CameraFrame, 'camera'],
  [fbs.MessageType.FreespaceFrame, 'freespace'],
  [fbs.MessageType.EntitiesList, 'entities'],
  [fbs.MessageType.Localization, 'localization'],
]);

const indexed: Record<string, number[]> = { radar: [0, 1, 2, 3], lidar: [0, 1], camera: [0, 1], freespace: [0, 1] };
const defaultStreams = 'radar:0,radar:1,lidar:0,camera:0,freespace:0,entities,localization';

function keyOf(s: Stream): string {
  return s.kind === 'entities' || s.kind === 'localization' ? s.kind : `${s.kind}:${s.index}`;
}

function parseStream(text: string): Stream | null {
  const [kind, index] = text.trim().split(':');
  if (!['radar', 'lidar', 'camera', 'freespace', 'entities', 'localization'].includes(kind)) return null;
  const n = index === undefined ? 0 : Number(index);
  if (!Number.isInteger(n) || n < 0 || n > 127) return null;
  return { kind: kind as Kind, index: n };
}

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

// ---------------------------------------------------------------- messages

function subscription(s: Stream): Uint8Array {
  const b = new flatbuffers.Builder(64);
  let payload: number;
  let type: fbs.MessageType;
  switch (s.kind) {
    case 'radar':
      payload = fbs.RadarPointCloud.createRadarPointCloud(b, s.index, fbs.RadarRange.unknown_range, 0);
      type = fbs.MessageType.RadarPointCloud;
      break;
    case 'lidar':
      payload = fbs.LidarPointCloud.createLidarPointCloud(b, s.index, 0);
      type = fbs.MessageType.LidarPointCloud;
      break;
    case 'camera':
      fbs.CameraFrame.startCameraFrame(b);
      fbs.CameraFrame.addCameraIndex(b, s.index);
      payload = fbs.CameraFrame.endCameraFrame(b);
      type = fbs.MessageType.CameraFrame;
      break;
    case 'freespace':
      fbs.FreespaceFrame.startFreespaceFrame(b);
      fbs.FreespaceFrame.addCameraIndex(b, s.index);
      payload = fbs.FreespaceFrame.endFreespaceFrame(b);
      type = fbs.MessageType.FreespaceFrame;
      break;
    case 'entities':
      payload = fbs.EntitiesList.createEntitiesList(b, 0);
      type = fbs.MessageType.EntitiesList;
      break;
    default:
      fbs.Localization.startLocalization(b);
      payload = fbs.Localization.endLocalization(b);
      type = fbs.MessageType.Localization;
  }
  b.finish(fbs.Message.createMessage(b, type, payload));
  return b.asUint8Array();
}

// A Config asking to pause or to play; the server answers with its own.
function configRequest(pause: boolean): Uint8Array {
  const b = new flatbuffers.Builder(64);
  fbs.Config.startConfig(b);
  fbs.Config.addPause(b, pause);
  const config = fbs.Config.endConfig(b);
  b.finish(fbs.Message.createMessage(b, fbs.MessageType.Config, config));
  return b.asUint8Array();
}

// Which stream a message belongs to, read from its first field only.
function streamOf(message: fbs.Message): string | null {
  const type = message.messageType();
  const kind = kindOfType.get(type);
  if (type === fbs.MessageType.Config) return 'config';
  if (!kind) return null;
  let index = 0;
  if (kind === 'radar') index = (message.message(new fbs.RadarPointCloud()) as fbs.RadarPointCloud).radarIndex();
  if (kind === 'lidar') index = (message.message(new fbs.LidarPointCloud()) as fbs.LidarPointCloud).lidarIndex();
  if (kind === 'camera') index = (message.message(new fbs.CameraFrame()) as fbs.CameraFrame).cameraIndex();
  if (kind === 'freespace') index = (message.message(new fbs.FreespaceFrame()) as fbs.FreespaceFrame).cameraIndex();
  return keyOf({ kind, index });
}

// ---------------------------------------------------------------- state

interface Cloud {
  x: Float32Array;
  y: Float32Array;
  value: Float32Array;  // SNR or intensity
  count: number;
}

interface Rate {
  messages: number;
  bytes: number;
  summary: string;
}

const selected = new Set<string>();
const latest = new Map<string, Uint8Array>();  // newest undecoded message per stream
const rates = new Map<string, Rate>();
const radarClouds = new Map<number, Cloud>();
const lidarClouds = new Map<number, Cloud>();
let entities: { x: number; y: number; cls: number; velocity: number }[] = [];
const track: { lat: number; lon: number }[] = [];
let paused = false;
let socket: WebSocket | null = null;
let viewDirty = true;
let messagesTotal = 0;
let picturesShown = 0;
let decodeErrors = 0;

function cloudOf(map: Map<number, Cloud>, index: number, count: number): Cloud {
  let cloud = map.get(index);
  if (!cloud || cloud.x.length < count) {
    const size = Math.max(count, 1024);
    cloud = { x: new Float32Array(size), y: new Float32Array(size), value: new Float32Array(size), count: 0 };
    map.set(index, cloud);
  }
  cloud.count = count;
  return cloud;
}

// ---------------------------------------------------------------- decoding

const radarPoint = new fbs.RadarPoint();
const lidarPoint = new fbs.LidarPoint();
const entity = new fbs.Entity();
const position = new fbs.Position();

function apply(key: string, bytes: Uint8Array): void {
  const message = fbs.Message.getRootAsMessage(new flatbuffers.ByteBuffer(bytes));
  const rate = rates.get(key);
  switch (message.messageType()) {
    case fbs.MessageType.RadarPointCloud: {
      const m = message.message(new fbs.RadarPointCloud()) as fbs.RadarPointCloud;
      const n = m.pointsLength();
      const cloud = cloudOf(radarClouds, m.radarIndex(), n);
      for (let i = 0; i < n; i++) {
        const p = m.points(i, radarPoint)!;
        const at = p.position(position)!;
        cloud.x[i] = at.x();
        cloud.y[i] = at.y();
        cloud.value[i] = p.signalToNoiseRatio();
      }
      if (rate) rate.summary = `${n} points`;
      viewDirty = true;
      break;
    }
    case fbs.MessageType.LidarPointCloud: {
      const m = message.message(new fbs.LidarPointCloud()) as fbs.LidarPointCloud;
      const n = m.pointsLength();
      const cloud = cloudOf(lidarClouds, m.lidarIndex(), n);
      for (let i = 0; i < n; i++) {
        const p = m.points(i, lidarPoint)!;
        const at = p.position(position)!;
        cloud.x[i] = at.x();
        cloud.y[i] = at.y();
        cloud.value[i] = p.intensity();
      }
      if (rate) rate.summary = `${n} points`;
      viewDirty = true;
      break;
    }
    case fbs.MessageType.EntitiesList: {
      const m = message.message(new fbs.EntitiesList()) as fbs.EntitiesList;
      entities = [];
      for (let i = 0; i < m.entitiesLength(); i++) {
        const e = m.entities(i, entity)!;
        const at = e.position(position)!;
        entities.push({ x: at.x(), y: at.y(), cls: e.entityClass(), velocity: e.velocity() });
      }
      if (rate) rate.summary = `${entities.length} entities`;
      viewDirty = true;
      break;
    }
    case fbs.MessageType.Localization: {
      const m = message.message(new fbs.Localization()) as fbs.Localization;
      showPosition(m.latitude(), m.longitude(), m.heading(), m.precise());
      if (rate) rate.summary = `${m.latitude().toFixed(5)}, ${m.longitude().toFixed(5)}`;
      break;
    }
    case fbs.MessageType.CameraFrame:
    case fbs.MessageType.FreespaceFrame: {
      const camera = message.messageType() === fbs.MessageType.CameraFrame;
      const m = message.message(camera ? new fbs.CameraFrame() : new fbs.FreespaceFrame()) as
        fbs.CameraFrame | fbs.FreespaceFrame;
      const image = m.image();
      if (!image) break;
      const summary = showPicture(key, image);
      if (rate) rate.summary = summary;
      break;
    }
    case fbs.MessageType.Config: {
      const m = message.message(new fbs.Config()) as fbs.Config;
      const config = m.unpack();
      paused = config.pause;
      showPaused();
      element('config').textContent = JSON.stringify(config, (_k, v) => (Number.isNaN(v) ? 'NaN' : v), 2);
      break;
    }
  }
}

// ---------------------------------------------------------------- pictures

interface PictureView {
  canvas: HTMLCanvasElement;
  caption: HTMLElement;
  image: ImageData | null;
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
    view = { canvas, caption, image: null };
    pictureViews.set(key, view);
  }
  return view;
}

function clamp(v: number): number {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

function showPicture(key: string, image: fbs.Image): string {
  const view = pictureView(key);
  const w = image.width(), h = image.height();
  const format = image.format();
  const plane0 = image.plane0Array();
  const names = ['passthrough', 'rgb888', 'rgba8888', 'yuv420p'];
  const summary = `${w}x${h} ${names[format] ?? format}`;
  if (format === fbs.ImageFormat.passthrough || !plane0 || w === 0 || h === 0) {
    view.caption.textContent = `${key}: ${summary}, ${plane0?.length ?? 0} bytes (not shown)`;
    return summary;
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
    if (!u || !v || plane0.length < pixels || u.length < cw * ch || v.length < cw * ch) {
      view.caption.textContent = `${key}: ${summary}, planes too short`;
      return summary;
    }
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
    view.caption.textContent = `${key}: ${summary}, planes too short`;
    return summary;
  }
  view.canvas.getContext('2d')!.putImageData(view.image, 0, 0);
  view.caption.textContent = `${key}: ${summary}`;
  picturesShown++;
  return summary;
}

// ---------------------------------------------------------------- position

function showPosition(lat: number, lon: number, heading: number, precise: boolean): void {
  element('latitude').textContent = lat.toFixed(7);
  element('longitude').textContent = lon.toFixed(7);
  element('heading').textContent = Number.isNaN(heading) ? '–' : `${heading.toFixed(1)}°${precise ? '' : ' ~'}`;
  const last = track[track.length - 1];
  if (!last || last.lat !== lat || last.lon !== lon) track.push({ lat, lon });
  if (track.length > 600) track.splice(0, track.length - 600);
  drawTrack();
}

function drawTrack(): void {
  const canvas = element<HTMLCanvasElement>('track');
  const ctx = canvas.getContext('2d')!;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (track.length === 0) return;
  const here = track[track.length - 1];
  const metresPerDegree = 111320;
  const cosLat = Math.cos((here.lat * Math.PI) / 180);
  const xy = track.map((p) => ({
    east: (p.lon - here.lon) * metresPerDegree * cosLat,
    north: (p.lat - here.lat) * metresPerDegree,
  }));
  const extent = Math.max(20, ...xy.map((p) => Math.max(Math.abs(p.east), Math.abs(p.north))));
  const scale = (Math.min(canvas.width, canvas.height) / 2 - 10) / extent;
  const cx = canvas.width / 2, cy = canvas.height / 2;
  ctx.strokeStyle = '#5fa8ff';
  ctx.lineWidth = 2;
  ctx.beginPath();
  xy.forEach((p, i) => (i ? ctx.lineTo(cx + p.east * scale, cy - p.north * scale) : ctx.moveTo(cx + p.east * scale, cy - p.north * scale)));
  ctx.stroke();
  ctx.fillStyle = '#ffd35c';
  ctx.beginPath();
  ctx.arc(cx, cy, 4, 0, 2 * Math.PI);
  ctx.fill();
  ctx.fillStyle = '#8b93a1';
  ctx.fillText(`${Math.round(extent)} m to the edge`, 6, 12);
}

// ---------------------------------------------------------------- bird's-eye view

const view = { scale: 0, panX: 0, panY: 0 };  // pixels per metre; 0: not set yet

function snrColour(snr: number): string {
  const t = Math.max(0, Math.min(1, snr / 30));
  return `hsl(${240 - 240 * t}, 90%, 60%)`;
}

const classColours = ['#9aa3b2', '#ffd35c', '#ff6b6b', '#5fa8ff', '#7ee081', '#c792ea', '#ff9f43', '#4dd0e1'];

function drawView(): void {
  const canvas = element<HTMLCanvasElement>('view');
  const width = canvas.clientWidth, height = canvas.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext('2d')!;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = '#0f1115';
  ctx.fillRect(0, 0, width, height);
  if (view.scale === 0) view.scale = Math.max(2, height / 90);
  const ox = width / 2 + view.panX, oy = height * 0.75 + view.panY;
  const s = view.scale;
  // Vehicle frame: x forward (up), y left (left).
  const sx = (y: number) => ox - y * s;
  const sy = (x: number) => oy - x * s;

  // Grid: the finest of 1, 5, 10, 50 or 100 m whose lines stay 8 px apart.
  const step = [1, 5, 10, 50, 100].find((m) => m * s >= 8) ?? 100;
  element('grid-step').textContent = `${step} m`;
  const minX = (oy - height) / s, maxX = oy / s, minY = (ox - width) / s, maxY = ox / s;
  ctx.lineWidth = 1;
  for (let x = Math.ceil(minX / step) * step; x <= maxX; x += step) {
    ctx.strokeStyle = x % (step * 10) === 0 ? '#3a4150' : '#222731';
    ctx.beginPath();
    ctx.moveTo(0, sy(x) + 0.5);
    ctx.lineTo(width, sy(x) + 0.5);
    ctx.stroke();
  }
  for (let y = Math.ceil(minY / step) * step; y <= maxY; y += step) {
    ctx.strokeStyle = y % (step * 10) === 0 ? '#3a4150' : '#222731';
    ctx.beginPath();
    ctx.moveTo(sx(y) + 0.5, 0);
    ctx.lineTo(sx(y) + 0.5, height);
    ctx.stroke();
  }

  let lidarTotal = 0;
  for (const cloud of lidarClouds.values()) {
    lidarTotal += cloud.count;
    for (let i = 0; i < cloud.count; i++) {
      const v = 60 + cloud.value[i] * 0.75;
      ctx.fillStyle = `rgb(${v},${v},${Math.min(255, v + 40)})`;
      ctx.fillRect(sx(cloud.y[i]) - 0.75, sy(cloud.x[i]) - 0.75, 1.5, 1.5);
    }
  }
  let radarTotal = 0;
  for (const cloud of radarClouds.values()) {
    radarTotal += cloud.count;
    for (let i = 0; i < cloud.count; i++) {
      ctx.fillStyle = snrColour(cloud.value[i]);
      ctx.fillRect(sx(cloud.y[i]) - 2, sy(cloud.x[i]) - 2, 4, 4);
    }
  }
  for (const e of entities) {
    const size = Math.max(6, 1.8 * s);
    ctx.strokeStyle = classColours[e.cls % classColours.length];
    ctx.lineWidth = 2;
    ctx.strokeRect(sx(e.y) - size / 2, sy(e.x) - size / 2, size, size);
    ctx.fillStyle = ctx.strokeStyle;
    ctx.fillText(`${e.cls}`, sx(e.y) + size / 2 + 2, sy(e.x));
  }
  // The vehicle.
  ctx.fillStyle = '#ffffff';
  ctx.beginPath();
  ctx.moveTo(ox, oy - 8);
  ctx.lineTo(ox - 5, oy + 6);
  ctx.lineTo(ox + 5, oy + 6);
  ctx.closePath();
  ctx.fill();

  element('radar-points').textContent = String(radarTotal);
  element('lidar-points').textContent = String(lidarTotal);
  element('entities-count').textContent = String(entities.length);
}

function setUpViewControls(): void {
  const canvas = element<HTMLCanvasElement>('view');
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const factor = Math.exp(-e.deltaY * 0.0015);
    const rect = canvas.getBoundingClientRect();
    // Keep the point under the mouse where it is.
    const ox = rect.width / 2 + view.panX, oy = rect.height * 0.75 + view.panY;
    const mx = e.clientX - rect.left, my = e.clientY - rect.top;
    const scale = Math.min(400, Math.max(0.05, view.scale * factor));
    const k = scale / view.scale;
    view.panX += (mx - ox) * (1 - k);
    view.panY += (my - oy) * (1 - k);
    view.scale = scale;
    viewDirty = true;
  }, { passive: false });
  let drag: { x: number; y: number } | null = null;
  canvas.addEventListener('pointerdown', (e) => {
    drag = { x: e.clientX, y: e.clientY };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag) return;
    view.panX += e.clientX - drag.x;
    view.panY += e.clientY - drag.y;
    drag = { x: e.clientX, y: e.clientY };
    viewDirty = true;
  });
  canvas.addEventListener('pointerup', () => (drag = null));
  canvas.addEventListener('dblclick', () => {
    view.scale = 0;
    view.panX = view.panY = 0;
    viewDirty = true;
  });
  window.addEventListener('resize', () => (viewDirty = true));
}

// ---------------------------------------------------------------- connection

function showPaused(): void {
  const button = element<HTMLButtonElement>('pause');
  button.textContent = paused ? 'Resume' : 'Pause';
  button.classList.toggle('paused', paused);
}

function send(bytes: Uint8Array): void {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
}

function connect(): void {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/`);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  const status = element('status');
  ws.onopen = () => {
    status.textContent = 'connected';
    status.classList.add('open');
    for (const key of selected) send(subscription(parseStream(key)!));
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    status.textContent = 'disconnected, retrying';
    status.classList.remove('open');
    setTimeout(() => socket === ws && connect(), 1000);
  };
  ws.onmessage = (event) => {
    const bytes = new Uint8Array(event.data as ArrayBuffer);
    messagesTotal++;
    try {
      const key = streamOf(fbs.Message.getRootAsMessage(new flatbuffers.ByteBuffer(bytes)));
      if (!key) return;
      if (key !== 'config') {
        const rate = rates.get(key) ?? { messages: 0, bytes: 0, summary: '' };
        rate.messages++;
        rate.bytes += bytes.length;
        rates.set(key, rate);
      }
      latest.set(key, bytes);  // replaces an older one not drawn yet
    } catch {
      decodeErrors++;
    }
  };
}

// The protocol has no unsubscribe: dropping a stream means a new connection
// with the remaining ones.
function reconnect(): void {
  const old = socket;
  socket = null;
  old?.close();
  connect();
}

function setUpPicks(): void {
  const add = (box: HTMLElement, s: Stream, label: string) => {
    const key = keyOf(s);
    const wrapper = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = selected.has(key);
    input.dataset.stream = key;
    input.addEventListener('change', () => {
      if (input.checked) {
        selected.add(key);
        send(subscription(s));
      } else {
        selected.delete(key);
        latest.delete(key);
        rates.delete(key);
        if (s.kind === 'radar') radarClouds.delete(s.index);
        if (s.kind === 'lidar') lidarClouds.delete(s.index);
        if (s.kind === 'entities') entities = [];
        const picture = pictureViews.get(key);
        if (picture) {
          picture.canvas.parentElement?.remove();
          pictureViews.delete(key);
        }
        viewDirty = true;
        reconnect();
      }
    });
    wrapper.append(input, ` ${label}`);
    box.append(wrapper);
  };
  for (const kind of ['radar', 'lidar', 'camera', 'freespace'] as Kind[])
    for (const index of indexed[kind]) add(element(`pick-${kind}`), { kind, index }, String(index));
  add(element('pick-other'), { kind: 'entities', index: 0 }, 'entities');
  add(element('pick-other'), { kind: 'localization', index: 0 }, 'position');
}

function updateRates(): void {
  const body = element('rates').querySelector('tbody')!;
  body.textContent = '';
  for (const key of [...rates.keys()].sort()) {
    const r = rates.get(key)!;
    const row = document.createElement('tr');
    row.dataset.stream = key;
    for (const text of [key, String(r.messages), (r.bytes / 1000).toFixed(1), r.summary]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    body.append(row);
    r.messages = 0;
    r.bytes = 0;
  }
  for (const key of selected) {
    if (rates.has(key)) continue;
    const row = document.createElement('tr');
    row.innerHTML = `<td>${key}</td><td>0</td><td>0.0</td><td>nothing yet</td>`;
    body.append(row);
  }
}

function frame(): void {
  for (const [key, bytes] of latest) {
    try {
      apply(key, bytes);
    } catch {
      decodeErrors++;
    }
  }
  latest.clear();
  if (viewDirty) {
    viewDirty = false;
    drawView();
  }
  element('pictures-shown').textContent = String(picturesShown);
  element('messages-total').textContent = String(messagesTotal) + (decodeErrors ? ` (${decodeErrors} unreadable)` : '');
  requestAnimationFrame(frame);
}

function start(): void {
  const wanted = new URLSearchParams(location.search).get('streams') ?? defaultStreams;
  for (const text of wanted.split(',')) {
    const s = parseStream(text);
    if (s) selected.add(keyOf(s));
  }
  setUpPicks();
  setUpViewControls();
  element('pause').addEventListener('click', () => send(configRequest(!paused)));
  showPaused();
  connect();
  setInterval(updateRates, 1000);
  requestAnimationFrame(frame);
}

start();
