// The bird's-eye view in the vehicle's frame: lidar and radar points, the
// tracked entities and a grid; zoom with the wheel, pan by dragging, reset
// with a double click.

import { element } from './dom';
import { lidarClouds, radarClouds, state } from './state';

const view = { scale: 0, panX: 0, panY: 0 };  // pixels per metre; 0: not set yet

function snrColour(snr: number): string {
  const t = Math.max(0, Math.min(1, snr / 30));
  return `hsl(${240 - 240 * t}, 90%, 60%)`;
}

const classColours = ['#9aa3b2', '#ffd35c', '#ff6b6b', '#5fa8ff', '#7ee081', '#c792ea', '#ff9f43', '#4dd0e1'];

export function drawView(): void {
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
  for (const e of state.entities) {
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
  element('entities-count').textContent = String(state.entities.length);
}

export function setUpViewControls(): void {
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
    state.viewDirty = true;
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
    state.viewDirty = true;
  });
  canvas.addEventListener('pointerup', () => (drag = null));
  canvas.addEventListener('dblclick', () => {
    view.scale = 0;
    view.panX = view.panY = 0;
    state.viewDirty = true;
  });
  window.addEventListener('resize', () => (state.viewDirty = true));
}
