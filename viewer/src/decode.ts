// Decoding per kind: each function reads one message into what the page
// shows and returns its summary for the rate table.

import * as fbs from 'orvane-fbs';

import { showPacked, summary } from './clouds';
import { showPicture } from './pictures';
import { cloudOf, lidarClouds, radarClouds, state } from './state';
import { showPosition } from './track';

const radarPoint = new fbs.RadarPoint();
const lidarPoint = new fbs.LidarPoint();
const entity = new fbs.Entity();
const position = new fbs.Position();

export function radar(m: fbs.RadarPointCloud): string {
  const n = m.pointsLength();
  const cloud = cloudOf(radarClouds, m.radarIndex(), n);
  for (let i = 0; i < n; i++) {
    const p = m.points(i, radarPoint)!;
    const at = p.position(position)!;
    cloud.x[i] = at.x();
    cloud.y[i] = at.y();
    cloud.value[i] = p.signalToNoiseRatio();
  }
  state.viewDirty = true;
  return `${n} points`;
}

export function lidar(m: fbs.LidarPointCloud): string {
  if (m.encoding() === fbs.PointEncoding.compressed) return showPacked(m);
  const n = m.pointsLength();
  const cloud = cloudOf(lidarClouds, m.lidarIndex(), n);
  for (let i = 0; i < n; i++) {
    const p = m.points(i, lidarPoint)!;
    const at = p.position(position)!;
    cloud.x[i] = at.x();
    cloud.y[i] = at.y();
    cloud.value[i] = p.intensity();
  }
  state.cloudsShown++;
  state.viewDirty = true;
  return summary(n, m.voxelSize(), false);
}

export function entities(m: fbs.EntitiesList): string {
  state.entities = [];
  for (let i = 0; i < m.entitiesLength(); i++) {
    const e = m.entities(i, entity)!;
    const at = e.position(position)!;
    state.entities.push({ x: at.x(), y: at.y(), cls: e.entityClass(), velocity: e.velocity() });
  }
  state.viewDirty = true;
  return `${state.entities.length} entities`;
}

export function localization(m: fbs.Localization): string {
  showPosition(m.latitude(), m.longitude(), m.heading(), m.precise());
  return `${m.latitude().toFixed(5)}, ${m.longitude().toFixed(5)}`;
}

export function picture(image: fbs.Image | null, key: string): string | null {
  return image ? showPicture(key, image) : null;
}
