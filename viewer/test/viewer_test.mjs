// The viewer in a real browser: headless Chromium, driven over the DevTools
// protocol by puppeteer-core, opens the page from a server replaying a radar
// recording and a generated video, checks that points and pictures appear
// (the camera as H.264 video, decoded with WebCodecs at a secure address and
// with the WebAssembly decoder at one that is not, as JPEG and as raw
// pictures) and that Pause stops the updates, and saves a screenshot. That server
// records what it serves; a second one plays the recording back, and the
// page's timeline seeks in it and changes its rate. Over TLS, the page at
// https:// is a secure context by its scheme, whatever its address, and
// reaches the server back over wss://.
//
//   node viewer_test.mjs --server BIN --make-webm BIN --make-certificates BIN --source DIR --screenshot PNG
//                        [--launcher "CMD ..."]
//
// Exits 77 (skipped) when Chromium or puppeteer-core is not installed.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

const SKIP = 77;
const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
if (!existsSync(chromium)) {
  console.log(`SKIPPED: no Chromium at ${chromium} (apt-get install chromium)`);
  process.exit(SKIP);
}
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.log('SKIPPED: puppeteer-core is not installed (npm ci --prefix viewer)');
  process.exit(SKIP);
}

const launcher = (options.launcher ?? '').split(' ').filter(Boolean);
const emulated = launcher.length > 0;

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 60 s of video and radar: the checks before Resume take a while on
// a busy machine, and a replay that had ended would send nothing after it.
// The video is 180 rows high, not a whole number of 16-row macroblocks:
// the decoded picture is cut to the stream's size.
const dir = mkdtempSync(join(tmpdir(), 'viewer-test-'));
const video = join(dir, 'camera.webm');
execFileSync(launcher[0] ?? options['make-webm'], [...launcher.slice(1), ...(emulated ? [options['make-webm']] : []),
  video, '--codec', 'vp8', '--width', '320', '--height', '180', '--frames', '1500', '--fps', '25']);
const radar = join(dir, 'radar.csv');
let rows = 'Frame,X Position (m),Y Position (m),Z Position (m),Velocity (m/s),SNR (dB)\n';
for (let frame = 0; frame < 600; frame++)
  for (let p = 0; p < 100; p++) rows += `${frame},${4 + (p % 10)},${(p >> 2) - 12},0.4,-7.0,${10 + (p % 20)}\n`;
writeFileSync(radar, rows);

// A generated Velodyne drive, for the clouds.
execFileSync('python3', [join(options.source, 'demo', 'make_lidar_recordings.py'), '--seconds', '10', '--out', dir],
  { stdio: 'ignore' });

// The tests' certificate authority and a server certificate it signed
// (its paths as ca, cert and key), with that certificate's key hash (spki),
// which the browser is told to trust.
const certificates = Object.fromEntries(execFileSync(launcher[0] ?? options['make-certificates'],
  [...launcher.slice(1), ...(emulated ? [options['make-certificates']] : []), join(dir, 'certificates')])
  .toString().trim().split('\n').map((line) => line.match(/^(\w+) (.*)$/).slice(1)));

const recording = join(dir, 'drive.mcap');
let server;
let serverOutput = '';
async function startServer(args) {
  const port = await freePort();
  server = spawn(launcher[0] ?? options.server,
    [...launcher.slice(1), ...(emulated ? [options.server] : []), '--port', String(port), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => (serverOutput += d));
  server.stderr.on('data', (d) => (serverOutput += d));
  return port;
}
async function stopServer() {
  server.kill('SIGTERM');
  await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
}
let port = await startServer(['--radar_input', radar, '--lidar_input', `Velodyne@${join(dir, 'lidar_vlp16.pcap')}`,
  '--camera_input', `webm@${video}`, '--record_output', recording]);

let browser;
let failed = false;
const pageErrors = [];
function check(condition, what) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    console.log(`FAILED: ${what}`);
    failed = true;
  }
}

// The camera picture as drawn: its RGBA pixels, once the rate table shows
// it in `form` at a fair rate.
async function pixelsOf(page, form) {
  await page.waitForFunction((form) => {
    const cells = document.querySelector('#picture-rates tr[data-stream="camera:0"]')?.children;
    return cells && cells[1].textContent === form && Number(cells[3].textContent) >= 5;
  }, { timeout: emulated ? 120000 : 30000, polling: 200 }, form);
  return page.$eval('.picture canvas', (c) => ({
    width: c.width, height: c.height, data: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
  }));
}

// The median time from a camera message's arrival to its picture's drawing,
// once the last 50 pictures were all in `form` (ms).
async function pictureDelay(page, form) {
  const cellsOf = () => page.$eval('#picture-rates tr[data-stream="camera:0"]', (r) => [...r.children].map((c) => c.textContent))
    .catch(() => []);
  await page.waitForFunction((form) => document.querySelector('#picture-rates tr[data-stream="camera:0"]')
    ?.children[1].textContent === form, { timeout: emulated ? 120000 : 30000, polling: 100 }, form);
  await sleep(2500);
  const cells = await cellsOf();
  check(cells[1] === form && cells[2] === 'full', `the rate table shows camera:0 in ${form}, full layer (${cells.join(' | ')})`);
  check(Number(cells[3]) > 0 && parseFloat(cells[4]) > 0, `pictures drawn and bytes a second (${cells[3]} fps, ${cells[4]} kB/s)`);
  return parseFloat(cells[5]);
}

// Damages camera messages as they reach the page, when the test asks: the
// slice header of the next window.damageVideo H.264 P frames (or IDR frames,
// with window.damageKeyframes) names a picture parameter set that was never
// sent, which every decoder refuses.
function damagingVideo() {
  const setter = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    get() { return setter.get.call(this); },
    set(handler) {
      setter.set.call(this, (event) => {
        if (window.damageVideo > 0 && event.data instanceof ArrayBuffer) {
          const b = new Uint8Array(event.data);
          for (let i = 0; i + 8 < b.length; i++) {
            if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1 && (b[i + 3] & 0x1f) === (window.damageKeyframes ? 5 : 1)) {
              b.set([0x98, 0x06, 0x4f, 0xff, 0xff], i + 4);
              window.damageVideo--;
              break;
            }
          }
        }
        handler.call(this, event);
      });
    },
  });
}

// A damaged access unit: the decoder is reset, and video is drawn again
// from the next keyframe (asked for at once).
async function recoversFromDamage(page, what) {
  const resets = await number(page, 'video-resets');
  await page.evaluate(() => (window.damageVideo = 1));
  await page.waitForFunction((n) => parseInt(document.getElementById('video-resets').textContent, 10) > n,
    { timeout: emulated ? 120000 : 30000, polling: 50 }, resets).catch(() => undefined);
  check((await number(page, 'video-resets')) > resets, `a damaged frame resets the decoder (${what})`);
  const shown = await number(page, 'pictures-shown');
  const start = Date.now();
  await page.waitForFunction((n) => parseInt(document.getElementById('pictures-shown').textContent, 10) >= n + 5,
    { timeout: emulated ? 120000 : 30000, polling: 50 }, shown);
  check(true, `video is drawn again ${Date.now() - start} ms after the damage (${what})`);
}

const number = (page, id) => page.$eval(`#${id}`, (e) => parseInt(e.textContent, 10));

// The mean absolute difference (0-255, over R, G and B) of two pictures of
// the generated video, leaving out where its moving square is in either:
// null when a picture has not that size or no square.
function sameScene(a, b) {
  const { width: w, height: h } = b;
  if (a.width !== w || a.height !== h) return null;
  const box = Math.floor(w / 6), top = Math.floor(h / 2) - Math.floor(box / 2);
  const luma = (p, i) => 0.299 * p.data[4 * i] + 0.587 * p.data[4 * i + 1] + 0.114 * p.data[4 * i + 2];
  const left = (p) => {
    const row = top + (box >> 1);
    for (let x = 0; x < w; x++) if (luma(p, row * w + x) > 225) return x;
    return -1;
  };
  const la = left(a), lb = left(b);
  if (la < 0 || lb < 0) return null;
  const margin = 4;
  const masked = (x, y) => y >= top - margin && y < top + box + margin &&
    ((x >= la - margin && x < la + box + margin) || (x >= lb - margin && x < lb + box + margin));
  let sum = 0, n = 0;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      if (masked(x, y)) continue;
      const i = 4 * (y * w + x);
      for (let c = 0; c < 3; c++) sum += Math.abs(a.data[i + c] - b.data[i + c]);
      n += 3;
    }
  return sum / n;
}

try {
  for (let i = 0; i < 200 && !serverOutput.includes('Waiting for WebSocket connections'); i++) await sleep(50);
  check(serverOutput.includes('Waiting for WebSocket connections'), 'the server listens');

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // camera-host is loopback too, by another name: an address that is not a
    // secure context, as a vehicle's is to a laptop on its network.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--window-size=1400,900',
      '--host-resolver-rules=MAP camera-host 127.0.0.1',
      `--ignore-certificate-errors-spki-list=${certificates.spki}`],
    defaultViewport: { width: 1400, height: 900 },
  });
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(damagingVideo);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
  // The pictures are compared at the full layer's size: which layer a link
  // carries is the server's tests' subject.
  await page.goto(`http://127.0.0.1:${port}/?streams=radar:0,camera:0,lidar:0&layer=full`, { waitUntil: 'load' });

  const timeout = emulated ? 120000 : 30000;
  await page.waitForFunction(
    () => parseInt(document.getElementById('radar-points').textContent, 10) > 0 &&
      parseInt(document.getElementById('pictures-shown').textContent, 10) > 0,
    { timeout, polling: 100 });
  // The tick boxes, made from the schema's table of kinds (today four
  // radars, two of each other indexed kind, the entities and the position);
  // the three of the address ticked.
  const offered = execFileSync('python3', [join(options.source, 'fbs/make_stream_kinds.py'),
    join(options.source, 'fbs/orvane.fbs'), '--tick-boxes']).toString().trim().split(' ');
  check(offered.join(' ') === 'radar:0 radar:1 radar:2 radar:3 lidar:0 lidar:1 camera:0 camera:1 freespace:0 freespace:1 entities localization',
    `the schema's tick boxes (${offered.join(' ')})`);
  const ticked = new Set(['radar:0', 'camera:0', 'lidar:0']);
  const expected = offered.map((s) => (ticked.has(s) ? `${s}+` : s)).join(' ');
  const picks = await page.$$eval('#picks input', (boxes) => boxes.map((b) => `${b.dataset.stream}${b.checked ? '+' : ''}`));
  check(picks.join(' ') === expected, `the tick boxes (${picks.join(' ')}, not ${expected})`);
  check((await number(page, 'radar-points')) > 0, 'radar points are drawn');
  // Packed clouds by default (first: the lidar recording is short), unpacked by the cloud worker and drawn.
  const lidarRow = () => page.$eval('#rates tr[data-stream="lidar:0"]', (r) => r.textContent).catch(() => '');
  await page.waitForFunction(() => parseInt(document.getElementById('clouds-shown').textContent, 10) > 2 &&
    parseInt(document.getElementById('lidar-points').textContent, 10) > 1000 &&
    document.querySelector('#rates tr[data-stream="lidar:0"]')?.textContent.includes('points'), { timeout, polling: 100 });
  check((await lidarRow()).includes('points, packed'), `the lidar's rate row shows packed clouds (${await lidarRow()})`);
  check((await number(page, 'lidar-points')) > 1000, `lidar points are drawn (${await number(page, 'lidar-points')})`);
  // Thinning asks for clouds of one point per 0.5 m, still packed.
  await page.select('#voxel-size', '0.5');
  await page.waitForFunction(() => document.querySelector('#rates tr[data-stream="lidar:0"]')?.textContent
    .includes('voxel 0.5 m'), { timeout, polling: 200 });
  check((await lidarRow()).includes('packed, voxel 0.5 m'), `the lidar's clouds are thinned (${await lidarRow()})`);
  check((await number(page, 'pictures-shown')) > 0, 'a camera picture is shown');
  // Video by default where the page decodes it: here WebCodecs.
  const caption = () => page.$eval('.picture .caption', (e) => e.textContent);
  const videoChoice = await page.$eval('#picture-form', (e) => `${e.value}: ${e.options[0].textContent}`);
  check(videoChoice === 'video: video (webcodecs)', `video is the form chosen (${videoChoice})`);
  await page.waitForFunction(() => document.querySelector('.picture .caption').textContent.includes('h264'),
    { timeout, polling: 100 });
  check((await caption()).includes('camera:0: 320x180 h264'), `the picture's caption (${await caption()})`);
  await recoversFromDamage(page, 'WebCodecs');
  const securePixels = await pixelsOf(page, 'h264');
  const secureDelay = await pictureDelay(page, 'h264');
  // A browser decoder that fails at every keyframe hands over to the
  // WebAssembly decoder, which shows the video.
  await page.evaluate(() => {
    window.damageKeyframes = true;
    window.damageVideo = 3;
  });
  await page.waitForFunction(() => document.querySelector('#picture-form option').textContent === 'video (wasm)',
    { timeout, polling: 100 }).catch(() => undefined);
  const handedOver = await page.$eval('#picture-form option', (e) => e.textContent);
  check(handedOver === 'video (wasm)', `three failed keyframes hand the video to the WebAssembly decoder (${handedOver})`);
  const drawnBefore = await number(page, 'pictures-shown');
  await page.waitForFunction((n) => parseInt(document.getElementById('pictures-shown').textContent, 10) >= n + 5,
    { timeout, polling: 100 }, drawnBefore);
  check(await page.evaluate(() => window.damageVideo) === 0 && (await number(page, 'video-resets')) >= 4,
    `and it shows the video (${await number(page, 'video-resets')} resets in all)`);

  // The same stream at an address that is not a secure context: no
  // WebCodecs there, the WebAssembly decoder instead.
  const plain = await browser.newPage();
  await plain.evaluateOnNewDocument(damagingVideo);
  plain.on('pageerror', (e) => pageErrors.push(String(e)));
  plain.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
  await plain.goto(`http://camera-host:${port}/?streams=camera:0&layer=full`, { waitUntil: 'load' });
  check(await plain.evaluate(() => window.isSecureContext) === false, 'http://camera-host is not a secure context');
  const plainChoice = await plain.$eval('#picture-form', (e) => `${e.value}: ${e.options[0].textContent}`);
  check(plainChoice === 'video: video (wasm)', `video is the form chosen there too (${plainChoice})`);
  await plain.waitForFunction(() => document.querySelector('.picture .caption')?.textContent.includes('h264'),
    { timeout, polling: 100 });
  await recoversFromDamage(plain, 'WebAssembly');
  const plainPixels = await pixelsOf(plain, 'h264');
  const plainDelay = await pictureDelay(plain, 'h264');
  await plain.close();

  // JPEG when picked, decoded by the browser.
  await page.select('#picture-form', 'jpeg');
  await page.waitForFunction(() => document.querySelector('.picture .caption').textContent.includes('jpeg'),
    { timeout, polling: 100 });
  check((await caption()).includes('camera:0: 320x180 jpeg'), `the picture's caption (${await caption()})`);
  // The picture is not black: its upper half is the video's grey.
  const grey = () => page.$eval('.picture canvas', (c) => c.getContext('2d').getImageData(10, 10, 1, 1).data[1]);
  const jpegGrey = await grey();
  check(jpegGrey > 120 && jpegGrey < 240, `JPEG picture pixels decoded (green ${jpegGrey})`);
  const jpegDelay = await pictureDelay(page, 'jpeg');
  // Video shows a picture no later than its JPEG would be (the machine is
  // shared: a wide margin).
  console.log(`arrival to drawing, median: video ${secureDelay} ms (WebCodecs), ${plainDelay} ms (WebAssembly), ` +
    `JPEG ${jpegDelay} ms`);
  check(secureDelay <= jpegDelay + 50, `video with WebCodecs is drawn about as soon as JPEG (${secureDelay} ms, ${jpegDelay} ms)`);
  check(plainDelay <= jpegDelay + 50, `video with WebAssembly is drawn about as soon as JPEG (${plainDelay} ms, ${jpegDelay} ms)`);
  await sleep(1200);  // a rates update
  const jpegRate = await page.$eval('.picture .caption', (e) => parseFloat(e.textContent.split('· ')[1] ?? '0'));
  check(jpegRate > 0, `the picture stream's bytes a second beside it (${jpegRate} kB/s)`);
  // "raw pictures" asks for the planes again, at many times the bytes.
  await page.select('#picture-form', 'raw');
  await page.waitForFunction(() => document.querySelector('.picture .caption').textContent.includes('yuv420p'),
    { timeout, polling: 100 });
  const rawGrey = await grey();
  check(Math.abs(rawGrey - jpegGrey) < 12, `raw picture pixels decoded as the JPEG's (green ${rawGrey})`);
  // Both videos show the raw pictures' scene.
  const rawPixels = await pixelsOf(page, 'raw');
  for (const [what, pixels] of [['WebCodecs', securePixels], ['WebAssembly', plainPixels]]) {
    const difference = sameScene(pixels, rawPixels);
    check(difference !== null && difference < 6,
      `video decoded with ${what} is the raw pictures' scene (mean difference ${difference?.toFixed(2)} of 255)`);
  }
  await sleep(2200);  // a whole second of raw pictures in the rates
  const rawRate = await page.$eval('.picture .caption', (e) => parseFloat(e.textContent.split('· ')[1] ?? '0'));
  check(rawRate > 4 * jpegRate, `raw pictures cost more (${rawRate} against ${jpegRate} kB/s)`);
  const rateRow = await page.$eval('#rates tr[data-stream="radar:0"]', (r) => r.textContent).catch(() => '');
  check(rateRow.includes('points'), `the radar stream's rate row (${rateRow})`);
  // The health panel lists both streams from the server's /status, with a rate.
  const healthRow = (key) => page.$eval(`#health tr[data-stream="${key}"]`, (r) => ({ cls: r.className, text: r.textContent }))
    .catch(() => ({ cls: '', text: '' }));
  await page.waitForFunction(() => {
    const row = document.querySelector('#health tr[data-stream="radar:0"]');
    return row && parseFloat(row.children[1].textContent) > 0;
  }, { timeout, polling: 200 });
  const radarHealth = await healthRow('radar:0');
  check(radarHealth.cls === 'ok', `the radar's health row is fine (${radarHealth.cls}: ${radarHealth.text})`);
  check((await healthRow('camera:0')).text.startsWith('camera:0'), 'the camera has a health row');
  // (once the server has seen the second page go)
  await page.waitForFunction(() => document.getElementById('health-server').textContent.includes('1/32 clients'),
    { timeout, polling: 200 }).catch(() => undefined);
  check((await page.$eval('#health-server', (e) => e.textContent)).includes('1/32 clients'), 'the health panel counts the client');
  // The page finds its own link in /status: a rate, and a row per stream it watches.
  await page.waitForFunction(() => document.querySelector('#link tr[data-stream="radar:0"]'), { timeout, polling: 200 });
  const linkRate = await page.$eval('#link-rate', (e) => e.textContent);
  check(/^client \d+ · \d+\.\d\d MB\/s$/.test(linkRate), `the page's link rate (${linkRate})`);
  const linkRow = await page.$eval('#link tr[data-stream="radar:0"]', (r) => [...r.children].map((c) => c.textContent));
  check(linkRow[1] === '0', `nothing superseded on loopback (${linkRow.join(' ')})`);
  await page.screenshot({ path: options.screenshot });
  console.log(`screenshot: ${options.screenshot}`);

  // Pause: the server answers with its Config, and the messages stop.
  await page.click('#pause');
  await page.waitForFunction(() => document.getElementById('pause').textContent === 'Resume', { timeout });
  check((await page.$eval('#config', (e) => e.textContent)).includes('"pause": true'), 'the Config shows the pause');
  await sleep(700);  // what was already on its way
  const before = await number(page, 'messages-total');
  await sleep(1500);
  const after = await number(page, 'messages-total');
  check(after === before, `no messages while paused (${before} then ${after})`);
  // A paused replay is a quiet stream: after 5 s its health row is red.
  await page.waitForFunction(() => document.querySelector('#health tr[data-stream="radar:0"]')?.className === 'silent',
    { timeout, polling: 200 });
  check(true, 'the quiet radar turns red in the health panel');

  await page.click('#pause');
  await page.waitForFunction(() => document.getElementById('pause').textContent === 'Pause', { timeout });
  await page.waitForFunction((n) => parseInt(document.getElementById('messages-total').textContent, 10) > n + 2,
    { timeout }, after);
  check(true, 'messages flow again after Resume');
  await page.waitForFunction(() => document.querySelector('#health tr[data-stream="radar:0"]')?.className === 'ok',
    { timeout, polling: 200 });
  check(true, "the radar's health row is fine again");
  check(await page.$eval('#timeline', (e) => e.hidden), 'no timeline without a recording played back');

  // The recordings panel lists the file this server records.
  await page.waitForFunction((name) => !document.getElementById('recordings-panel').hidden &&
    [...document.querySelectorAll('#recordings tbody a')].some((a) => a.textContent === name),
  { timeout, polling: 200 }, basename(recording));
  check(await page.$eval('#recordings tbody a', (a) => a.getAttribute('href')) === `/recordings/${basename(recording)}`,
    'each recording has a download link');

  // The recording of what this server served, played back by another.
  await stopServer();
  port = await startServer(['--recording_input', recording]);
  // It says what it plays back before it listens: wait for the listening.
  for (let i = 0; i < 200 && !serverOutput.includes(`Waiting for WebSocket connections at port ${port}`); i++)
    await sleep(50);
  await page.goto(`http://127.0.0.1:${port}/?streams=radar:0`, { waitUntil: 'load' });
  await page.waitForFunction(() => !document.getElementById('timeline').hidden, { timeout, polling: 100 });
  const length = await page.$eval('#seek', (e) => Number(e.max));
  check(length > 5, `the timeline shows the recording's length (${length} s)`);
  const shown = await page.$eval('#playback-position', (e) => e.textContent);
  check(/^\d+:\d\d\.\d \/ \d+:\d\d\.\d$/.test(shown), `position and length are shown (${shown})`);
  const configText = () => page.$eval('#config', (e) => JSON.parse(e.textContent));
  // Letting go of the seek bar in the middle: the server plays from there.
  const middle = Math.round(length / 2);
  await page.$eval('#seek', (e, to) => {
    e.value = String(to);
    e.dispatchEvent(new Event('change'));
  }, middle);
  await page.waitForFunction(() => document.getElementById('config').textContent.includes('recordingStart'),
    { timeout, polling: 100 });
  const sought = await configText();
  check(Math.abs(sought.recordingStart - middle) < 1, `the server plays from ${middle} s (${sought.recordingStart})`);
  check(Math.abs(sought.recordingLength - length) < 0.01, `the Config reply has the same length (${sought.recordingLength})`);
  const position = await page.$eval('#seek', (e) => Number(e.value));
  check(position >= middle - 0.5 && position < middle + 3, `the seek bar is in the middle (${position})`);
  // Twice the speed.
  await page.select('#playback-rate', '2');
  await page.waitForFunction(() => JSON.parse(document.getElementById('config').textContent).recordingRate === 2,
    { timeout, polling: 100 });
  check(true, 'the rate choice reaches the server');
  const playedBefore = await number(page, 'messages-total');
  await page.waitForFunction((n) => parseInt(document.getElementById('messages-total').textContent, 10) > n + 2,
    { timeout }, playedBefore);
  check(true, 'messages flow at the new rate');
  // 0.1 comes back as a 32-bit float: the choice shows it as 0.1.
  await page.select('#playback-rate', '0.1');
  await page.waitForFunction(
    () => Math.abs(JSON.parse(document.getElementById('config').textContent).recordingRate - 0.1) < 1e-6,
    { timeout, polling: 100 });
  const rates = await page.$$eval('#playback-rate option', (options) => options.map((o) => o.value));
  check(rates.join(' ') === '0.1 0.25 0.5 1 2 4 10', `the rate choices stay as they were (${rates.join(' ')})`);
  check(await page.$eval('#playback-rate', (e) => e.value) === '0.1', 'the rate shown is 0.1');
  await page.screenshot({ path: options.screenshot.replace(/\.png$/, '-playback.png') });

  // "Save the last minutes" on a server keeping a ring: the snapshot is
  // listed with its label once written.
  await stopServer();
  const snapshots = join(dir, 'snapshots');
  mkdirSync(snapshots);
  port = await startServer(['--radar_input', radar, '--record_ring', '10', '--record_after', '1',
    '--record_folder', snapshots]);
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await page.goto(`http://127.0.0.1:${port}/?streams=radar:0`, { waitUntil: 'load' });
  await page.waitForFunction(() => !document.getElementById('recordings-panel').hidden, { timeout, polling: 100 });
  await page.type('#snapshot-label', 'from the page');
  await page.click('#snapshot');
  await page.waitForFunction(() => document.getElementById('snapshot-result').textContent.startsWith('saving '),
    { timeout, polling: 100 });
  check(true, 'the button starts a snapshot');
  await page.waitForFunction(() => [...document.querySelectorAll('#recordings tbody tr')]
    .some((r) => r.textContent.includes('from the page') && !r.textContent.includes('being written')),
  { timeout: 30000, polling: 250 });
  check(true, 'the snapshot is listed with its label');

  // With access tokens: the page opened with ?token= gives it back on its
  // stream, /status, the recordings and their links; without one, 401.
  await stopServer();
  const token = 'record-0123456789abcdef';
  const access = join(dir, 'access');
  writeFileSync(access, `record ${token}\n`, { mode: 0o600 });
  port = await startServer(['--radar_input', radar, '--record_ring', '10', '--record_after', '1',
    '--record_folder', snapshots, '--access_file', access]);
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).status === 401) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  check((await fetch(`http://127.0.0.1:${port}/`)).status === 401, 'the page needs a token');
  await page.goto(`http://127.0.0.1:${port}/?streams=radar:0&token=${token}`, { waitUntil: 'load' });
  await page.waitForFunction(() => parseInt(document.getElementById('messages-total').textContent, 10) > 3,
    { timeout, polling: 100 });
  check(true, 'the page with its token gets the stream');
  await page.waitForFunction(() => document.querySelectorAll('#recordings tbody a').length > 0,
    { timeout, polling: 250 });
  const link = await page.$eval('#recordings tbody a', (a) => a.getAttribute('href'));
  check(link.endsWith(`?token=${token}`), `a download link carries the token (${link})`);
  check((await fetch(`http://127.0.0.1:${port}${link}`)).ok, 'and downloads');

  // Over TLS, at loopback and at the name that is not a secure context over
  // plain HTTP (the browser trusts the certificate's key whatever the name):
  // a secure context with WebCodecs, its WebSocket on wss://, and the
  // streams, the workers and /status as over plain HTTP. The first page
  // waits meanwhile, off the stopped server.
  await page.goto('about:blank');
  await stopServer();
  port = await startServer(['--radar_input', radar, '--lidar_input', `Velodyne@${join(dir, 'lidar_vlp16.pcap')}`,
    '--camera_input', `webm@${video}`, '--tls_cert', certificates.cert, '--tls_key', certificates.key]);
  for (let i = 0; i < 200 && !serverOutput.includes(`Waiting for WebSocket connections at port ${port}`); i++)
    await sleep(50);
  for (const host of ['127.0.0.1', 'camera-host']) {
    const secure = await browser.newPage();
    secure.on('pageerror', (e) => pageErrors.push(String(e)));
    secure.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
    const sockets = [];
    const devtools = await secure.createCDPSession();
    await devtools.send('Network.enable');
    devtools.on('Network.webSocketCreated', ({ url }) => sockets.push(url));
    await secure.goto(`https://${host}:${port}/?streams=radar:0,camera:0,lidar:0&layer=full`, { waitUntil: 'load' });
    const context = await secure.evaluate(() => ({ secure: window.isSecureContext, webcodecs: 'VideoDecoder' in window }));
    check(context.secure && context.webcodecs, `https://${host} is a secure context with WebCodecs (${JSON.stringify(context)})`);
    const choice = await secure.$eval('#picture-form', (e) => `${e.value}: ${e.options[0].textContent}`);
    check(choice === 'video: video (webcodecs)', `video with WebCodecs is the form chosen at https://${host} (${choice})`);
    const shown = () => {
      const count = (id) => parseInt(document.getElementById(id).textContent, 10);
      const seen = {
        radar: count('radar-points'), lidar: count('lidar-points'), pictures: count('pictures-shown'),
        caption: document.querySelector('.picture .caption')?.textContent,
        health: document.querySelector('#health tr[data-stream="radar:0"]')?.className,
      };
      seen.all = seen.radar > 0 && seen.lidar > 1000 && seen.pictures > 5 &&
        Boolean(seen.caption?.includes('camera:0: 320x180 h264')) && seen.health === 'ok';
      return seen;
    };
    await secure.waitForFunction(`(${shown})().all`, { timeout, polling: 100 }).catch(() => undefined);
    const seen = await secure.evaluate(shown);
    check(seen.all, `radar points, lidar points, video pictures and the health panel at https://${host} ` +
      `(${JSON.stringify(seen)})`);
    check(sockets.length > 0 && sockets.every((url) => url.startsWith(`wss://${host}:${port}/`)),
      `the page's WebSocket is on wss:// (${sockets.join(' ')})`);
    await secure.close();
  }

  // A camera whose pictures H.264 cannot carry (8x8, less than a
  // macroblock): the picture says what the server refused, and why.
  await stopServer();
  const tiny = join(dir, 'tiny.webm');
  execFileSync(launcher[0] ?? options['make-webm'], [...launcher.slice(1), ...(emulated ? [options['make-webm']] : []),
    tiny, '--codec', 'vp8', '--width', '8', '--height', '8', '--frames', '50', '--fps', '25']);
  port = await startServer(['--camera_input', `webm@${tiny}`, '--replay_duration', '2']);
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await page.goto(`http://127.0.0.1:${port}/?streams=camera:0`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('.picture .caption')?.textContent
    .includes('refused: H.264 encoder: a picture of 8x8 is too small'), { timeout, polling: 200 });
  check(true, 'a camera the server cannot send as video says why');
  check(pageErrors.length === 0, `no script errors in the page ${pageErrors.join('; ')}`);
} catch (e) {
  console.log(`FAILED: ${e.stack ?? e}`);
  failed = true;
} finally {
  if (browser) await browser.close();
  await stopServer();
  rmSync(dir, { recursive: true, force: true });
  if (failed) console.log(`page errors: ${pageErrors.join('; ')}\nserver output:\n${serverOutput.slice(-3000)}`);
}
process.exit(failed ? 1 : 0);
