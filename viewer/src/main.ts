// The viewer page: subscribes to the server's streams over the WebSocket it
// was served from, and shows them. Only the newest message of each stream is
// decoded, once per animation frame; older ones are dropped, so a large
// cloud or picture stream cannot make the page fall behind.

import * as flatbuffers from 'flatbuffers';
import * as fbs from 'orvane-fbs';

import { drawView, setUpViewControls } from './birdseye';
import { voxelSizes } from './clouds';
import { connect, reconnect, send } from './connection';
import { element } from './dom';
import { showPictureRates, startHealth } from './health';
import { startRecordings } from './recordings';
import { keyOf, kindOfType, kinds, parseStream, Stream } from './kinds';
import { showPictureRate } from './pictures';
import { configRequest, subscription } from './protocol';
import { latest, PictureForm, rates, selected, state } from './state';
import { setUpTimeline, showConfig, showPaused } from './timeline';
import { decoding, findDecoding, resetAllVideo, setKeyframeAsker, whenDecodingChanges } from './video';

const defaultStreams = 'radar:0,radar:1,lidar:0,camera:0,freespace:0,entities,localization';

function apply(key: string, bytes: Uint8Array): void {
  const message = fbs.Message.getRootAsMessage(new flatbuffers.ByteBuffer(bytes));
  if (message.messageType() === fbs.MessageType.Config) {
    showConfig(message.message(new fbs.Config()) as fbs.Config);
    return;
  }
  const kind = kindOfType.get(message.messageType());
  if (!kind) return;
  const summary = kind.show(message, key);
  const rate = rates.get(key);
  if (rate && summary !== null) rate.summary = summary;
}

// The tick boxes, made from the table of kinds: a box of indices for each
// indexed kind, and one box for the others.
function setUpPicks(): void {
  const box = (name: string): HTMLElement => {
    const fieldset = document.createElement('fieldset');
    const legend = document.createElement('legend');
    legend.textContent = name;
    const picks = document.createElement('span');
    picks.id = `pick-${name}`;
    fieldset.append(legend, picks);
    element('picks').append(fieldset);
    return picks;
  };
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
        s.kind.forget(s.index, key);
        state.viewDirty = true;
        reconnect();
      }
    });
    wrapper.append(input, ` ${label}`);
    box.append(wrapper);
  };
  for (const kind of kinds.filter((k) => k.indices)) {
    const picks = box(kind.name);
    for (const index of kind.indices!) add(picks, { kind, index }, String(index));
  }
  const others = box('other');
  for (const kind of kinds.filter((k) => !k.indices)) add(others, { kind, index: 0 }, kind.label);
}

function isPictureStream(s: Stream | null): s is Stream {
  return s !== null && (s.kind.type === fbs.MessageType.CameraFrame || s.kind.type === fbs.MessageType.FreespaceFrame);
}

// Video where the page can decode H.264, else JPEG; or the form picked
// (?pictures=video, jpeg or raw at load; ?layer=full or low keeps a video
// layer, else the server sends the one the link carries). A change asks the
// server again for every picture stream watched.
function setUpPictureForm(): void {
  const choice = element<HTMLSelectElement>('picture-form');
  const videoChoice = choice.querySelector<HTMLOptionElement>('option[value="video"]')!;
  const label = () => {
    videoChoice.disabled = decoding === null;
    videoChoice.textContent = decoding === null ? 'video (not in this browser)' : `video (${decoding})`;
  };
  label();
  whenDecodingChanges(label);
  const query = new URLSearchParams(location.search);
  const asked = query.get('pictures');
  state.pictureForm = asked === 'raw' || asked === 'jpeg' ? asked : decoding !== null ? 'video' : 'jpeg';
  const layer = query.get('layer');
  state.videoLayer = layer === 'full' || layer === 'low' ? layer : 'by_link';
  choice.value = state.pictureForm;
  choice.addEventListener('change', () => {
    state.pictureForm = choice.value as PictureForm;
    resetAllVideo();
    for (const key of selected) {
      const s = parseStream(key);
      if (isPictureStream(s)) send(subscription(s));
    }
  });
}

// Packed clouds unless "raw clouds" is ticked (or ?clouds=raw given), thinned
// as chosen (?voxel=0.2); a change asks the server again for every lidar watched.
function setUpCloudForm(): void {
  const raw = element<HTMLInputElement>('raw-clouds');
  const voxel = element<HTMLSelectElement>('voxel-size');
  const query = new URLSearchParams(location.search);
  state.rawClouds = query.get('clouds') === 'raw';
  const asked = Number(query.get('voxel') ?? 0);
  state.voxelSize = voxelSizes.includes(asked) ? asked : 0;
  raw.checked = state.rawClouds;
  voxel.value = String(state.voxelSize);
  const resubscribe = () => {
    state.rawClouds = raw.checked;
    state.voxelSize = Number(voxel.value);
    for (const key of selected) {
      const s = parseStream(key);
      if (s && s.kind.type === fbs.MessageType.LidarPointCloud) send(subscription(s));
    }
  };
  raw.addEventListener('change', resubscribe);
  voxel.addEventListener('change', resubscribe);
}

function updateRates(): void {
  showPictureRates((key) => rates.get(key)?.bytes ?? 0);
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
    showPictureRate(key, r.bytes);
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
      state.decodeErrors++;
    }
  }
  latest.clear();
  if (state.viewDirty) {
    state.viewDirty = false;
    drawView();
  }
  element('pictures-shown').textContent = String(state.picturesShown);
  element('clouds-shown').textContent = String(state.cloudsShown);
  element('messages-total').textContent =
    String(state.messagesTotal) + (state.decodeErrors ? ` (${state.decodeErrors} unreadable)` : '');
  element('video-resets').textContent = String(state.videoResets);
  requestAnimationFrame(frame);
}

async function start(): Promise<void> {
  await findDecoding(new URLSearchParams(location.search).get('decoder'));
  // Subscribing again asks the server for a keyframe at once.
  setKeyframeAsker((key) => {
    const s = parseStream(key);
    if (selected.has(key) && isPictureStream(s)) send(subscription(s));
  });
  const wanted = new URLSearchParams(location.search).get('streams') ?? defaultStreams;
  for (const text of wanted.split(',')) {
    const s = parseStream(text);
    if (s) selected.add(keyOf(s));
  }
  setUpPicks();
  setUpPictureForm();
  setUpCloudForm();
  setUpViewControls();
  setUpTimeline();
  element('pause').addEventListener('click', () => send(configRequest(!state.paused)));
  showPaused();
  connect();
  startHealth();
  startRecordings();
  setInterval(updateRates, 1000);
  requestAnimationFrame(frame);
}

void start();
