// Reads an MCAP file with the ecosystem's own reader (the pinned @mcap/core,
// with fzstd for zstd chunks, through the summary and chunk indexes) and
// decodes every message with protobufjs from the file's own schema records.
// Prints one JSON object: each channel's topic, schema, message count and
// log times, and what its messages hold (points, pictures' bytes, ...).
// Exits 1 when a schema is not protobuf or a message does not decode.
//
// With DIR, each video channel's frames are also written one after the
// other to DIR/TOPIC.FORMAT (its slashes made dashes), for a decoder.
//
//   node mcap_decode.mjs FILE [DIR]
import { open } from "node:fs/promises";
import fs from "node:fs";
import path from "node:path";
import { McapIndexedReader } from "@mcap/core";
import { decompress } from "fzstd";
import protobuf from "protobufjs";
import descriptor from "protobufjs/ext/descriptor/index.js";

const fail = (why) => {
  console.log(JSON.stringify({ error: String(why) }));
  process.exit(1);
};

const handle = await open(process.argv[2], "r");
const size = BigInt((await handle.stat()).size);
const readable = {
  size: async () => size,
  read: async (offset, length) => {
    const out = new Uint8Array(Number(length));
    await handle.read(out, 0, Number(length), Number(offset));
    return out;
  },
};
const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers: { zstd: (d) => decompress(d) } });
const types = new Map();
const channels = new Map();
for (const [id, channel] of reader.channelsById) {
  const schema = reader.schemasById.get(channel.schemaId);
  if (!schema || schema.encoding !== "protobuf" || channel.messageEncoding !== "protobuf")
    fail(`${channel.topic} is not protobuf`);
  const root = protobuf.Root.fromDescriptor(descriptor.FileDescriptorSet.decode(schema.data));
  types.set(id, root.lookupType(schema.name));
  channels.set(id, { topic: channel.topic, schema: schema.name, count: 0, logTimes: [], stamps: [], held: [] });
}
for await (const message of reader.readMessages()) {
  const c = channels.get(message.channelId);
  let m;
  try {
    m = types.get(message.channelId).toObject(types.get(message.channelId).decode(message.data), { longs: String });
  } catch (e) {
    fail(`a message of ${c.topic} does not decode: ${e.message}`);
  }
  c.count++;
  if (process.argv[3] && c.schema === "foxglove.CompressedVideo")
    fs.appendFileSync(path.join(process.argv[3], `${c.topic.replaceAll("/", "-")}.${m.format}`), m.data);
  c.logTimes.push(String(message.logTime));
  // The message's own stamp, as the test client reads it.
  const stamp = m.timestamp ?? m.deletions?.[0]?.timestamp ?? m.transforms?.[0]?.timestamp;
  c.stamps.push(stamp ? String(BigInt(stamp.seconds) * 1000000000n + BigInt(stamp.nanos)) : "");
  if (m.point_stride) c.held.push(m.data.length / m.point_stride);
  else if (m.format) c.held.push(m.data.length);
  else if (m.entities) c.held.push(m.entities.length);
  else if (m.latitude !== undefined) c.held.push(m.latitude);
  else if (m.transforms) c.held.push(m.transforms.map((t) => t.child_frame_id).join(","));
}
console.log(JSON.stringify({ channels: [...channels.values()] }));
