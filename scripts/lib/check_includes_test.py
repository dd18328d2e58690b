"""The include checker fails where the order of the layers breaks, and passes on the tree.

Each case copies the repository's sources to a scratch tree, breaks it in one place and runs
check_includes.py over it: the fault must be named by file, line and both layers.
"""
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
TREE = HERE.parents[1]
CHECKER = HERE / "check_includes.py"


def add_line(relative, line, after=1):
    """Puts `line` after line `after` of a file; the fault then sits on line after+1."""
    def change(tree):
        path = tree / relative
        lines = path.read_text(encoding="utf-8").split("\n")
        lines.insert(after, line)
        path.write_text("\n".join(lines), encoding="utf-8")
    return change


def replace(relative, old, new):
    def change(tree):
        path = tree / relative
        text = path.read_text(encoding="utf-8")
        assert old in text, f"{old!r} is not in {relative}"
        path.write_text(text.replace(old, new, 1), encoding="utf-8")
    return change


def new_file(relative):
    def change(tree):
        (tree / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / relative).write_text("int x;\n", encoding="utf-8")
    return change


# (what breaks, the change, the line the checker must print)
CASES = [
    ("io reaches up to the batch run",
     add_line("src/io/items.cpp", '#include "run/batch_run.h"'),
     'src/io/items.cpp:2: tulvexa_io includes "run/batch_run.h" of tulvexa_run,'
     " a layer above it"),
    ("io reaches up by a path from its own folder",
     add_line("src/io/items.cpp", '#include "../run/batch_run.h"'),
     'src/io/items.cpp:2: tulvexa_io includes "../run/batch_run.h" of tulvexa_run,'
     " a layer above it"),
    ("the screen reaches up to io, the cycle that once was",
     add_line("src/run/console_screen.cpp", '#include "io/files.h"'),
     'src/run/console_screen.cpp:2: tulvexa_screen includes "io/files.h" of tulvexa_io,'
     " a layer above it"),
    ("the host reaches into the program",
     add_line("src/host/dos/drive_map.cpp", '#include "stamping/archive_list.h"'),
     'src/host/dos/drive_map.cpp:2: tulvexa_host_dos includes "stamping/archive_list.h" of'
     " tulvexa_stamping, a layer above it"),
    ("platform reaches sideways into settings, which it does not use",
     add_line("src/platform/command_shell.cpp", '#include "settings/config_file.h"'),
     'src/platform/command_shell.cpp:2: tulvexa_platform includes "settings/config_file.h" of'
     " tulvexa_settings, a layer it does not use (it uses tulvexa_screen, tulvexa_host_dos,"
     " command_lib)"),
    ("a command reaches the console",
     add_line("commands/pkzip/program.cpp", '#include "host/console/video.h"'),
     'commands/pkzip/program.cpp:2: pkzip_lib includes "host/console/video.h" of'
     " tulvexa_host_console, a layer it does not use (it uses pkzip_updating,"
     " tulvexa_host_dos)"),
    ("pkzip's format reaches up to reading",
     add_line("commands/pkzip/format/extra_fields.cpp", '#include "pkzip/reading/archive_file.h"'),
     'commands/pkzip/format/extra_fields.cpp:2: pkzip_format includes'
     ' "pkzip/reading/archive_file.h" of pkzip_reading, a layer above it'),
    ("attrib reaches up into the interpreter",
     add_line("commands/attrib/attrib.cpp", '#include "command/command.h"'),
     'commands/attrib/attrib.cpp:2: attrib_lib includes "command/command.h" of command_lib,'
     " a layer above it"),
    ("the interpreter reaches into pkzip's private headers",
     add_line("commands/command/bundled_program.cpp", '#include "pkzip/reading/archive_file.h"'),
     'commands/command/bundled_program.cpp:2: command_lib includes'
     ' "pkzip/reading/archive_file.h" of pkzip_reading, a header private to pkzip/'
     " (others may include pkzip/program.h)"),
    ("an include left behind by a move",
     add_line("src/settings/config_file.cpp", '#include "command/said.h"'),
     'src/settings/config_file.cpp:2: includes "command/said.h", which is not there'),
    ("a test's include left behind by a move",
     add_line("tests/io/items_test.cpp", '#include "io/gone.h"'),
     'tests/io/items_test.cpp:2: includes "io/gone.h", which is not there'),
    ("two layers hold one folder",
     replace("src/CMakeLists.txt", "PATHS platform USES", "PATHS platform io USES"),
     "tulvexa_platform names io, which tulvexa_io holds"),
    ("a folder that no layer holds",
     new_file("src/extra/thing.cpp"),
     "src/extra/thing.cpp: belongs to no layer (tulvexa_layer() in src/CMakeLists.txt)"),
    ("the table itself goes round in a circle",
     replace("src/CMakeLists.txt", "tulvexa_layer(tulvexa_settings PATHS settings USES tulvexa_io)",
             "tulvexa_layer(tulvexa_settings PATHS settings USES tulvexa_io tulvexa_run)"),
     "src/CMakeLists.txt:20: the layers use each other in a circle: tulvexa_settings"
     " -> tulvexa_run -> tulvexa_settings"),
    ("a command is made to stand on the console",
     replace("commands/CMakeLists.txt", "USES commands_common tulvexa_host_dos",
             "USES commands_common tulvexa_host_dos tulvexa_host_console"),
     "attrib_lib stands on tulvexa_host_console; a command stands on tulvexa_host_dos and"
     " tulvexa_host_system alone"),
    ("a layer uses one that is not there",
     replace("commands/CMakeLists.txt", "USES attrib_lib pkzip_lib", "USES attrib_lib pkzip_gone"),
     "command_lib uses pkzip_gone, which is no layer"),
]


class IncludeChecker(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tulvexa-layers-")
        self.tree = Path(self.scratch.name)
        keep = shutil.ignore_patterns("*.zip", "*.bin", "fuzz_cases", "corpus", "__pycache__")
        for top in ("src", "commands", "tests", "fuzz"):
            shutil.copytree(TREE / top, self.tree / top, ignore=keep)

    def tearDown(self):
        self.scratch.cleanup()

    def check(self):
        done = subprocess.run([sys.executable, str(CHECKER), str(self.tree)],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout.splitlines()

    def test_passes_on_the_tree_as_it_is(self):
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(len(lines), 1, "\n".join(lines))
        self.assertRegex(lines[0], r"^Every include keeps to the \d+ layers$")

    def test_names_each_fault_by_file_line_and_both_layers(self):
        for what, change, expected in CASES:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                change(self.tree)
                status, lines = self.check()
                self.assertEqual(status, 1, "\n".join(lines))
                self.assertTrue(any(line == expected or line.endswith(": " + expected)
                                    for line in lines), "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
