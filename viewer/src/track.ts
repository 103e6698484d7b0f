// The vehicle's position: its figures and the track drawn so far, north up.

import { element } from './dom';

const track: { lat: number; lon: number }[] = [];

export function showPosition(lat: number, lon: number, heading: number, precise: boolean): void {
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
