#!/usr/bin/env python3
"""Makes the tables of stream kinds from the message schema.

Every table of orvane.fbs with a `stream` attribute is a stream kind (the
schema says what each attribute means). This writes, for C++, the rows with
each kind's key functions (the item a message belongs to, a subscription to
an item) and, for the viewer, the same rows in TypeScript:

    make_stream_kinds.py SCHEMA [--cpp HEADER] [--ts MODULE] [--tick-boxes]

--tick-boxes prints the streams the viewer offers tick boxes for, in order
("radar:0 radar:1 ... entities localization"), for its test.

A file is rewritten only when what it would hold changed.
"""

import argparse
import re
import sys

ATTRIBUTES = {"stream", "item", "forms", "label", "offered", "shown"}
FORMS = {"pictures", "clouds"}


class Kind:
    def __init__(self, table, fields, attributes, order):
        self.table = table
        self.fields = fields
        self.name = attributes["stream"]
        self.item = attributes.get("item")
        self.forms = attributes.get("forms")
        self.label = attributes.get("label", self.name)
        self.offered = int(attributes.get("offered", "1"))
        self.shown = int(attributes.get("shown", "0"))
        self.order = order


def fail(message):
    sys.exit("make_stream_kinds: " + message)


def read_kinds(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"//[^\n]*", "", text)
    union = re.search(r"union\s+MessageType\s*{([^}]*)}", text)
    if not union:
        fail("no union MessageType in " + path)
    members = [m.strip() for m in union.group(1).split(",") if m.strip()]
    kinds = []
    for match in re.finditer(r"table\s+(\w+)\s*(\(([^)]*)\))?\s*{([^}]*)}", text):
        table, _, metadata, body = match.groups()
        attributes = {}
        for item in (metadata or "").split(","):
            if not item.strip():
                continue
            key, _, value = item.partition(":")
            key, value = key.strip(), value.strip().strip('"')
            if key in ATTRIBUTES:
                attributes[key] = value
        if "stream" not in attributes:
            continue
        fields = dict(re.findall(r"(\w+)\s*:\s*([\w\[\]:]+)", body))
        if table not in members:
            fail(table + " has a stream but is no member of MessageType")
        kind = Kind(table, fields, attributes, members.index(table))
        if kind.item and kind.item not in fields:
            fail(f"{table} names the item field {kind.item}, which it does not have")
        if kind.forms and kind.forms not in FORMS:
            fail(f"{table} asks for forms {kind.forms}: pictures or clouds")
        needs = {"pictures": ["image"], "clouds": ["encoding", "voxel_size"]}.get(kind.forms, [])
        for field in needs:
            if field not in fields:
                fail(f"{table} takes {kind.forms} but has no field {field}")
        kinds.append(kind)
    if len({k.name for k in kinds}) != len(kinds):
        fail("two kinds share a stream name")
    kinds.sort(key=lambda k: (k.shown, k.order))
    return kinds


def camel(name, upper=False):
    parts = name.split("_")
    text = parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])
    return text[:1].upper() + text[1:] if upper else text


def cpp(kinds):
    out = [
        "// Made from orvane.fbs by fbs/make_stream_kinds.py; do not edit.",
        "// The stream kinds, in the order the probe and the viewer list them.",
        "#pragma once",
        "",
        '#include "fbs/orvane_generated.h"',
        "",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace orvane::fbs {",
        "",
        "// What a subscription may ask for besides its item.",
        "enum class subscription_forms : std::uint8_t { none, pictures, clouds };",
        "",
        "// What a subscription asks: its item, and the form for a kind that takes one.",
        "struct subscription_request {",
        "  std::int8_t index = 0;",
        "  flatbuffers::Offset<Image> image{};  // pictures: made before the subscription; null for none",
        "  PointEncoding encoding = PointEncoding_points;  // clouds",
        "  float voxel_size = 0;                           // clouds",
        "};",
        "",
        "struct kind_row {",
        "  MessageType type;",
        '  const char* name;   // "radar"',
        "  const char* item;   // the field naming the item; null for a kind of one item",
        "  subscription_forms forms;",
        "  const char* label;  // the viewer's tick box of a kind of one item",
        "  int offered;        // items the viewer offers",
        "  // The item `message` (of this kind) belongs to; 0 for a kind of one item.",
        "  std::uint8_t (*item_of)(const Message& message);",
        "  // A subscription's payload, of this kind's table.",
        "  flatbuffers::Offset<void> (*subscription)(flatbuffers::FlatBufferBuilder& builder,",
        "                                            const subscription_request& request);",
        "};",
        "",
        "namespace kind_rows_detail {",
    ]
    for k in kinds:
        out.append(f"inline std::uint8_t item_of_{k.table}(const Message& message) {{")
        if k.item:
            out.append(f"  const auto* table = message.message_as_{k.table}();")
            out.append(f"  return table ? static_cast<std::uint8_t>(table->{k.item}()) : 0;")
        else:
            out.append("  static_cast<void>(message);")
            out.append("  return 0;")
        out.append("}")
        opening = f"inline flatbuffers::Offset<void> subscribe_{k.table}("
        out.append(opening + "flatbuffers::FlatBufferBuilder& builder,")
        out.append(" " * len(opening) + "const subscription_request& request) {")
        out.append(f"  {k.table}Builder table(builder);")
        if k.item:
            out.append(f"  table.add_{k.item}(request.index);")
        if k.forms == "pictures":
            out.append("  if (!request.image.IsNull()) table.add_image(request.image);")
        elif k.forms == "clouds":
            out.append("  table.add_encoding(request.encoding);")
            out.append("  table.add_voxel_size(request.voxel_size);")
        if not k.item and not k.forms:
            out.append("  static_cast<void>(request);")
        out.append("  return table.Finish().Union();")
        out.append("}")
    out += ["}  // namespace kind_rows_detail", "", "inline constexpr kind_row kind_rows[] = {"]
    for k in kinds:
        item = f'"{k.item}"' if k.item else "nullptr"
        forms = k.forms or "none"
        out.append(
            f'    {{MessageType_{k.table}, "{k.name}", {item}, subscription_forms::{forms}, "{k.label}", {k.offered},'
        )
        out.append(f"     kind_rows_detail::item_of_{k.table}, kind_rows_detail::subscribe_{k.table}}},")
    out += [
        "};",
        "",
        "// The row of `type`; null for a type that is no stream kind.",
        "inline const kind_row* kind_row_of(MessageType type) {",
        "  for (const auto& row : kind_rows)",
        "    if (row.type == type) return &row;",
        "  return nullptr;",
        "}",
        "",
        '// The row named `name` ("radar"); null for none.',
        "inline const kind_row* kind_row_named(std::string_view name) {",
        "  for (const auto& row : kind_rows)",
        "    if (name == row.name) return &row;",
        "  return nullptr;",
        "}",
        "",
        "}  // namespace orvane::fbs",
        "",
    ]
    return "\n".join(out)


def ts(kinds):
    out = [
        "// Made from orvane.fbs by fbs/make_stream_kinds.py; do not edit.",
        "// The stream kinds, in the order the viewer lists them.",
        "",
        "import * as flatbuffers from 'flatbuffers';",
        "import * as fbs from 'orvane-fbs';",
        "",
        "// What a subscription asks besides its item, for a kind that takes it.",
        "export interface SubscriptionForm {",
        "  image?: (b: flatbuffers.Builder) => number;  // pictures: makes the Image table",
        "  encoding?: fbs.PointEncoding;  // clouds",
        "  voxelSize?: number;  // clouds",
        "}",
        "",
        "export interface KindRow {",
        "  name: string;",
        "  type: fbs.MessageType;",
        "  // The field naming the item; null for a kind of one item.",
        "  item: string | null;",
        "  forms: 'none' | 'pictures' | 'clouds';",
        "  label: string;",
        "  offered: number;",
        "  itemOf(message: fbs.Message): number;",
        "  subscription(b: flatbuffers.Builder, index: number, form: SubscriptionForm): number;",
        "}",
        "",
        "export const kindRows: KindRow[] = [",
    ]
    for k in kinds:
        t = f"fbs.{k.table}"
        out.append("  {")
        out.append(f"    name: '{k.name}',")
        out.append(f"    type: fbs.MessageType.{k.table},")
        out.append(f"    item: {repr(k.item) if k.item else 'null'},")
        out.append(f"    forms: '{k.forms or 'none'}',")
        out.append(f"    label: '{k.label}',")
        out.append(f"    offered: {k.offered},")
        if k.item:
            out.append(f"    itemOf: (m) => (m.message(new {t}()) as {t}).{camel(k.item)}(),")
        else:
            out.append("    itemOf: () => 0,")
        uses = "index" if k.item else "_index"
        form = "form" if k.forms else "_form"
        out.append(f"    subscription: (b, {uses}, {form}) => {{")
        if k.forms == "pictures":
            out.append("      const image = form.image ? form.image(b) : 0;")
        out.append(f"      {t}.start{k.table}(b);")
        if k.item:
            out.append(f"      {t}.add{camel(k.item, True)}(b, index);")
        if k.forms == "pictures":
            out.append(f"      if (image) {t}.addImage(b, image);")
        elif k.forms == "clouds":
            out.append(f"      {t}.addEncoding(b, form.encoding ?? fbs.PointEncoding.points);")
            out.append(f"      {t}.addVoxelSize(b, form.voxelSize ?? 0);")
        out.append(f"      return {t}.end{k.table}(b);")
        out.append("    },")
        out.append("  },")
    out += ["];", ""]
    return "\n".join(out)


def tick_boxes(kinds):
    boxes = []
    for k in kinds:
        boxes += [f"{k.name}:{i}" for i in range(k.offered)] if k.item else [k.name]
    return " ".join(boxes)


def write(path, content):
    try:
        if open(path, encoding="utf-8").read() == content:
            return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("schema")
    parser.add_argument("--cpp")
    parser.add_argument("--ts")
    parser.add_argument("--tick-boxes", action="store_true")
    args = parser.parse_args()
    kinds = read_kinds(args.schema)
    if args.cpp:
        write(args.cpp, cpp(kinds))
    if args.ts:
        write(args.ts, ts(kinds))
    if args.tick_boxes:
        print(tick_boxes(kinds))


if __name__ == "__main__":
    main()
