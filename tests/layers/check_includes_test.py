#!/usr/bin/env python3
"""The layer check catches each kind of forbidden include and lets the allowed ones pass."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_includes  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp(prefix="layers-")
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


class PlantedIncludes(unittest.TestCase):
    CASES = [
        # (file, its text, problems expected)
        ("scan/Walk.cpp", '#include "platform/DirReader.h"\n', 0),
        ("scan/Walk.cpp", '#include "app/MainForm.h"\n', 1),
        ("platform/Io.cpp", "#include <QString>\n", 1),
        ("shell/Namespace.cpp", "#include <QtCore/QDir>\n", 1),
        ("voxutils/text/SizeText.cpp", '#include "voxutils/settings/Hive.h"\n', 1),
        ("scan/Walk.cpp", '#include "cli/Report.h"\n', 1),
        ("listview/List.cpp", "#include <QTableView>\n#include \"voxutils/text/SizeText.h\"\n", 0),
        ("shell/qt/Menu.cpp", "#include <QMenu>\n#include \"shell/IdList.h\"\n", 0),
        ("tests/scan/walk_test.cpp", '#include "app/MainForm.h"\n#include <QTest>\n', 0),
        ("newfolder/Thing.cpp", "#include <vector>\n", 1),
        ("scan/Walk.cpp", '#include "Walk.h"\n#include <vector>\n', 0),
        ("app/EstimateDialog.cpp", '#include "report/EstimateReport.h"\n', 0),
        ("app/EstimateDialog.cpp", '#include "cli/Estimate.h"\n', 1),
        ("report/Report.cpp", '#include "cli/Commands.h"\n', 1),
        ("report/Report.cpp", "#include <QString>\n", 1),
        ("scan/Walk.cpp", '#include "report/RowBuilder.h"\n', 1),
    ]

    def test_each_planted_include(self):
        for rel, text, expected in self.CASES:
            with self.subTest(file=rel, text=text):
                problems = check_includes.check(tree({rel: text}))
                self.assertEqual(len(problems), expected, problems)

    def test_a_cycle_in_the_table_is_named(self):
        table = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
        self.assertEqual(len(check_includes.cycles(table)), 1)
        self.assertEqual(check_includes.cycles(check_includes.ALLOWED), [])

    def test_the_project_follows_its_layers(self):
        root = os.path.join(HERE, "..", "..")
        result = subprocess.run([sys.executable, os.path.join(HERE, "check_includes.py"), root],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
