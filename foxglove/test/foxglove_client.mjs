// A Foxglove WebSocket client made of the ecosystem's own pieces: the pinned
// @foxglove/ws-protocol client over the ws package, and protobufjs decoding
// every message with the descriptor its channel advertised. It subscribes to
// every channel and prints one JSON line for the server's greeting, one for
// its channels, and one for each message it decoded; then a line of totals.
// Exits 1 when anything does not decode or the server reports an error.
//
//   node foxglove_client.mjs --port P --seconds S [--jpegs N] [--video DIR]
//                            [--subprotocols A,B] [--expect NAME]
//                            [--late TOPIC --after S] [--topics A,B]
//                            [--steps JSON] [--errors ok]
//                            [--origin ORIGIN] [--host HOST] [--token T]
//                            [--ca PEM]
//
// It offers the subprotocols given (the client's own name by default), and
// exits 1 unless the server chooses the one expected (by default the
// client's own name). With --late, it subscribes to TOPIC only S seconds
// after the others, and prints when. Every message's line carries the wall
// time it came at (`at`, ms since the epoch). With --topics, it subscribes
// to those only.
//
// --steps is a JSON array of what to ask, each S seconds after the start
// ({"after": S, "do": ...}), printed as it is sent:
//   "playback": a playback control request (binary op 3, built here from
//     the Foxglove SDK's definition, which this pinned client predates):
//     "command" "play" or "pause" (or a number), "speed", "seek" (ns, a
//     string, or "start+S" / "end+S": S seconds from the data's start or
//     end that serverInfo told), "id";
//   "getParameters" ("names", "id"), "setParameters" ("parameters", "id"),
//   "subscribeParameters" ("names");
//   "call": a call of the service named "service" with the JSON "request";
//   "raw": the binary message "hex".
// The answers are printed as lines of their ops: playbackState (op 5, read
// here too), parameterValues, serviceCallResponse (its data as text),
// serviceCallFailure; advertiseServices lists the services' names. With
// --errors ok, an error status is printed and the client goes on. --origin
// and --host make the upgrade as a page of that origin would, asking for
// that host; --token gives an access token (Authorization: Bearer). With
// --ca, it connects over wss:// and trusts the certificate authority in that
// PEM file alone; a handshake that fails is reported as an error.
//
// Clouds are told by their point count and a 32-bit FNV-1a hash of every
// point's x, y and z (float32, little endian, in order); pictures by their
// size, with the first N JPEG files of each channel in base64. With --video,
// the frames of each video channel are written one after the other, as
// they came, to DIR/TOPIC.FORMAT (its slashes made dashes), for a decoder:
// H.264 as it is, VP8 and VP9 in an IVF file.
import wsProtocol from "@foxglove/ws-protocol";
import protobuf from "protobufjs";
import descriptor from "protobufjs/ext/descriptor/index.js";
import WebSocket from "ws";
import fs from "node:fs";
import path from "node:path";

const { FoxgloveClient } = wsProtocol;

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const seconds = Number(options.seconds ?? 5);
const jpegs = Number(options.jpegs ?? 2);

const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");
function fail(why) {
  print({ error: String(why) });
  process.exit(1);
}

function fnv1a(bytes, stride, offsets) {
  let hash = 0x811c9dc5;
  const count = stride ? bytes.length / stride : 0;
  for (let p = 0; p < count; p++) {
    for (const offset of offsets) {
      for (let b = 0; b < 4; b++) {
        hash ^= bytes[p * stride + offset + b];
        hash = Math.imul(hash, 0x01000193);
      }
    }
  }
  return (hash >>> 0).toString(16);
}

function summary(schemaName, m) {
  switch (schemaName) {
    case "foxglove.PointCloud": {
      const offsets = ["x", "y", "z"].map((name) => {
        const field = m.fields.find((f) => f.name === name);
        if (!field || field.type !== 7) fail(`a cloud without a float32 ${name}`);
        return field.offset;
      });
      if (m.data.length % m.point_stride !== 0) fail("a cloud's data is not whole points");
      return {
        points: m.data.length / m.point_stride,
        hash: fnv1a(m.data, m.point_stride, offsets),
        fields: m.fields.map((f) => f.name),
        frame: m.frame_id,
      };
    }
    case "foxglove.LocationFix":
      return { latitude: m.latitude, longitude: m.longitude, frame: m.frame_id };
    case "foxglove.SceneUpdate":
      return {
        frame: m.entities[0]?.frame_id,
        entities: m.entities.length,
        cubes: m.entities.reduce((n, e) => n + e.cubes.length, 0),
        deletions: m.deletions.length,
      };
    case "foxglove.CompressedImage":
    case "foxglove.CompressedVideo":
      return { format: m.format, bytes: m.data.length, frame: m.frame_id };
    case "foxglove.FrameTransforms":
      return {
        transforms: m.transforms.map((t) => ({ parent: t.parent_frame_id, child: t.child_frame_id, translation: t.translation })),
      };
    default:
      fail(`unexpected schema ${schemaName}`);
  }
}

const offered = options.subprotocols ? options.subprotocols.split(",") : [FoxgloveClient.SUPPORTED_SUBPROTOCOL];
const expected = options.expect ?? FoxgloveClient.SUPPORTED_SUBPROTOCOL;
// As a browser page would connect: with its Origin, asking for a Host.
const wsOptions = {};
if (options.origin) wsOptions.origin = options.origin;
wsOptions.headers = {};
if (options.host) wsOptions.headers.Host = `${options.host}:${options.port}`;
if (options.token) wsOptions.headers.Authorization = `Bearer ${options.token}`;
if (options.ca) wsOptions.ca = fs.readFileSync(options.ca);
const ws = new WebSocket(`${options.ca ? "wss" : "ws"}://127.0.0.1:${options.port}/`, offered, wsOptions);
ws.on("unexpected-response", (request, response) => fail(`the upgrade was answered ${response.statusCode}`));
ws.on("upgrade", (response) => {
  const chosen = response.headers["sec-websocket-protocol"];
  if (chosen !== expected) fail(`the server chose subprotocol ${chosen}`);
});
const client = new FoxgloveClient({ ws });
const channels = new Map(); // subscription id -> { channel, type }
const jpegsSent = new Map();
let times = 0;
let messages = 0;

// The playback state (server op 5): status u8, current time u64, speed f32,
// did seek u8, request id (u32 length, UTF-8), little endian.
ws.on("message", (data, isBinary) => {
  if (!isBinary) return;
  const b = Buffer.from(data);
  if (b[0] !== 5) return;
  if (b.length < 19) fail("a playback state is cut short");
  const idLength = b.readUInt32LE(15);
  print({
    op: "playbackState",
    status: b[1],
    time: String(b.readBigUInt64LE(2)),
    speed: b.readFloatLE(10),
    didSeek: b[14] !== 0,
    id: b.subarray(19, 19 + idLength).toString("utf8"),
    at: Date.now(),
  });
});
client.on("error", (e) => {
  // The pinned client does not know op 5, read above.
  if (/opcode in binary message: 5$/.test(e?.message ?? "")) return;
  fail(e?.message ?? e);
});
let dataStart = 0n;
let dataEnd = 0n;
client.on("serverInfo", (info) => {
  const ns = (t) => (t ? BigInt(t.sec) * 1000000000n + BigInt(t.nsec) : 0n);
  dataStart = ns(info.dataStartTime);
  dataEnd = ns(info.dataEndTime);
  print({
    op: "serverInfo",
    name: info.name,
    capabilities: info.capabilities,
    subprotocol: ws.protocol,
    dataStartTime: info.dataStartTime,
    dataEndTime: info.dataEndTime,
    supportedEncodings: info.supportedEncodings,
  });
});
function seekTime(seek) {
  const relative = /^(start|end)([+-][0-9.]+)$/.exec(seek);
  if (!relative) return BigInt(seek);
  const base = relative[1] === "start" ? dataStart : dataEnd;
  return base + BigInt(Math.round(Number(relative[2]) * 1e9));
}
client.on("status", (status) => {
  print({ op: "status", level: status.level, message: status.message, at: Date.now() });
  if (status.level === 2 && options.errors !== "ok") fail(`the server reported an error: ${status.message}`);
});
const services = new Map(); // name -> id
client.on("advertiseServices", (advertised) => {
  for (const s of advertised) services.set(s.name, s.id);
  print({ op: "advertiseServices", services: advertised.map((s) => s.name) });
});
client.on("parameterValues", ({ parameters, id }) => print({ op: "parameterValues", parameters, id, at: Date.now() }));
client.on("serviceCallResponse", ({ callId, data }) =>
  print({ op: "serviceCallResponse", callId, data: Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString("utf8") }),
);
client.on("serviceCallFailure", ({ callId, message }) => print({ op: "serviceCallFailure", callId, message }));

let callId = 0;
function playbackRequest({ command, speed, seek, id }) {
  const ident = Buffer.from(id ?? "", "utf8");
  const b = Buffer.alloc(1 + 1 + 4 + 1 + 8 + 4 + ident.length);
  b[0] = 3;
  b[1] = command === "pause" ? 1 : command === "play" ? 0 : Number(command);
  b.writeFloatLE(speed ?? 1, 2);
  b[6] = seek !== undefined ? 1 : 0;
  b.writeBigUInt64LE(seek !== undefined ? seekTime(seek) : 0n, 7);
  b.writeUInt32LE(ident.length, 15);
  ident.copy(b, 19);
  return b;
}
function take(step) {
  print({ op: "step", do: step.do, at: Date.now() });
  switch (step.do) {
    case "playback":
      ws.send(playbackRequest(step));
      break;
    case "getParameters":
      client.getParameters(step.names ?? [], step.id);
      break;
    case "setParameters":
      client.setParameters(step.parameters, step.id);
      break;
    case "subscribeParameters":
      client.subscribeParameterUpdates(step.names);
      break;
    case "call": {
      if (!services.has(step.service)) fail(`no service ${step.service} was advertised`);
      client.sendServiceCallRequest({
        serviceId: services.get(step.service),
        callId: ++callId,
        encoding: "json",
        data: (() => {
          const bytes = Buffer.from(JSON.stringify(step.request ?? {}));
          return new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
        })(),
      });
      break;
    }
    case "raw":
      ws.send(Buffer.from(step.hex, "hex"));
      break;
    default:
      fail(`unknown step ${step.do}`);
  }
}
for (const step of JSON.parse(options.steps ?? "[]")) setTimeout(() => take(step), step.after * 1000);
client.on("advertise", (advertised) => {
  print({
    op: "advertise",
    channels: advertised.map((c) => ({ id: c.id, topic: c.topic, encoding: c.encoding, schemaName: c.schemaName })),
  });
  const wanted = options.topics ? options.topics.split(",") : null;
  for (const channel of advertised) {
    if (channel.encoding !== "protobuf") fail(`channel ${channel.topic} is ${channel.encoding}`);
    if (wanted && !wanted.includes(channel.topic)) continue;
    const set = descriptor.FileDescriptorSet.decode(Buffer.from(channel.schema, "base64"));
    const root = protobuf.Root.fromDescriptor(set);
    const type = root.lookupType(channel.schemaName);
    const subscribe = () => channels.set(client.subscribe(channel.id), { channel, type });
    if (channel.topic === options.late) {
      setTimeout(() => {
        print({ op: "subscribed", topic: channel.topic, at: Date.now() });
        subscribe();
      }, Number(options.after ?? 0) * 1000);
    } else {
      subscribe();
    }
  }
});
client.on("time", () => times++);
client.on("message", ({ subscriptionId, timestamp, data }) => {
  const subscribed = channels.get(subscriptionId);
  if (!subscribed) fail(`a message for subscription ${subscriptionId}, which was never made`);
  const { channel, type } = subscribed;
  let decoded;
  try {
    decoded = type.toObject(type.decode(new Uint8Array(data.buffer, data.byteOffset, data.byteLength)), { longs: String, defaults: true });
  } catch (e) {
    fail(`a message of ${channel.topic} does not decode: ${e.message}`);
  }
  messages++;
  const line = {
    topic: channel.topic,
    schema: channel.schemaName,
    time: String(timestamp),
    at: Date.now(),
    ...summary(channel.schemaName, decoded),
  };
  // A scene update is stamped in its deletions and entities, transforms each.
  const stamp = decoded.timestamp ?? decoded.deletions?.[0]?.timestamp ?? decoded.transforms?.[0]?.timestamp;
  if (stamp) line.stamp = String(BigInt(stamp.seconds) * 1000000000n + BigInt(stamp.nanos));
  if (channel.schemaName === "foxglove.CompressedImage") {
    const sent = jpegsSent.get(channel.topic) ?? 0;
    if (sent < jpegs) {
      line.jpeg = Buffer.from(decoded.data).toString("base64");
      jpegsSent.set(channel.topic, sent + 1);
    }
  }
  if (channel.schemaName === "foxglove.CompressedVideo" && options.video) {
    const file = path.join(options.video, `${channel.topic.replaceAll("/", "-")}.${decoded.format}`);
    if (decoded.format === "h264") {
      fs.appendFileSync(file, decoded.data);
    } else {
      // VP8 and VP9 frames have no start codes: each goes into an IVF file.
      if (!fs.existsSync(file)) {
        const header = Buffer.alloc(32);
        header.write("DKIF", 0);
        header.writeUInt16LE(32, 6);
        header.write(decoded.format === "vp9" ? "VP90" : "VP80", 8);
        header.writeUInt32LE(25, 16);
        header.writeUInt32LE(1, 20);
        fs.writeFileSync(file, header);
      }
      const frame = Buffer.alloc(12);
      frame.writeUInt32LE(decoded.data.length, 0);
      fs.appendFileSync(file, Buffer.concat([frame, Buffer.from(decoded.data)]));
    }
  }
  print(line);
});

setTimeout(() => {
  print({ op: "totals", messages, times });
  client.close();
  process.exit(0);
}, seconds * 1000);
