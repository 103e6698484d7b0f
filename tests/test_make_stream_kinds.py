#!/usr/bin/env python3
"""The table of stream kinds made from a schema: a new kind's rows, in the
order asked, for C++ and TypeScript; and a schema whose kinds are wrong is
refused with the reason, and nothing written.

    test_make_stream_kinds.py MAKE_STREAM_KINDS_PY
"""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]

HEAD = """
namespace test.fbs;
attribute "stream"; attribute "item"; attribute "forms"; attribute "label"; attribute "offered"; attribute "shown";
table Image { format:ubyte; }
enum PointEncoding : ubyte { points = 0, compressed = 1 }
"""

GOOD = HEAD + """
table Radar (stream: "radar", item: "radar_index", offered: 4, shown: 1) { radar_index:byte; }
table Sonar (stream: "sonar", item: "sonar_index", offered: 3, shown: 2) { sonar_index:byte; pings:[float]; }
table Weather (stream: "weather", label: "the weather", shown: 3) { rain:float; }
table Picture (stream: "picture", item: "camera_index", forms: "pictures", shown: 0) { camera_index:byte; image:Image; }
table Config { pause:bool; }
union MessageType { Config, Radar, Weather, Sonar, Picture }
"""

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(schema, *args):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "schema.fbs")
        with open(path, "w") as f:
            f.write(schema)
        header, module = os.path.join(folder, "kinds.h"), os.path.join(folder, "kinds.ts")
        result = subprocess.run([sys.executable, GENERATOR, path, "--cpp", header, "--ts", module, *args],
                                capture_output=True, text=True)
        read = lambda p: open(p).read() if os.path.exists(p) else None
        return result, read(header), read(module)


result, header, module = run(GOOD, "--tick-boxes")
check(result.returncode == 0, "a good schema is taken: " + result.stderr)
check(result.stdout.split() == ["picture:0", "radar:0", "radar:1", "radar:2", "radar:3", "sonar:0", "sonar:1",
                                "sonar:2", "weather"], "the tick boxes, in the order shown: " + result.stdout)
check(header and "table->sonar_index()" in header and "table.add_sonar_index(request.index);" in header,
      "the new kind's item and subscription in C++")
rows = header.split("kind_rows[] = {")[1] if header else ""
check(rows and rows.index('"picture"') < rows.index('"radar"') < rows.index('"sonar"') < rows.index('"weather"'),
      "the C++ rows in the order shown")
check(header and '"weather", nullptr, subscription_forms::none, "the weather", 1' in header,
      "a kind of one item, with its label")
check(header and "if (!request.image.IsNull()) table.add_image(request.image);" in header, "a picture form")
check(header and "Config" not in header.split("namespace kind_rows_detail")[1], "no row for a table without a stream")
check(module and "(m.message(new fbs.Sonar()) as fbs.Sonar).sonarIndex()" in module and
      "fbs.Sonar.addSonarIndex(b, index);" in module, "the new kind in TypeScript")

faults = [
    ("an item field the table lacks", 'table Radar (stream: "radar", item: "index") { radar_index:byte; }',
     "names the item field index, which it does not have"),
    ("unknown forms", 'table Radar (stream: "radar", forms: "sounds") { radar_index:byte; }',
     "asks for forms sounds: pictures or clouds"),
    ("pictures without an image", 'table Radar (stream: "radar", forms: "pictures") { radar_index:byte; }',
     "takes pictures but has no field image"),
    ("clouds without their fields", 'table Radar (stream: "radar", forms: "clouds") { encoding:PointEncoding; }',
     "takes clouds but has no field voxel_size"),
    ("a kind outside the union", 'table Radar (stream: "radar") { a:byte; }\ntable Lost (stream: "lost") { a:byte; }',
     "Lost has a stream but is no member of MessageType"),
    ("two kinds of one name", 'table Radar (stream: "radar") { a:byte; }\ntable Lost (stream: "radar") { a:byte; }',
     "two kinds share a stream name"),
]
for name, tables, message in faults:
    union = "union MessageType { Radar" + (", Lost" if "Lost" in tables and "outside" not in name else "") + " }"
    result, header, module = run(HEAD + tables + "\n" + union + "\n")
    check(result.returncode != 0, name + ": refused")
    check(message in result.stderr, f"{name}: the reason ({result.stderr.strip()})")
    check(header is None and module is None, name + ": nothing written")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
