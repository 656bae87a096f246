"""The include check on this tree, and on small trees that show each fault it reports."""

import os
import textwrap

import pytest

import check_includes
from check_includes import check

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_every_package_includes_only_what_it_links():
    assert check(ROOT) == []


CMAKE = """\
quelt_package(low src/low DEPS Boost::url)
quelt_package(high src/high RECURSE DEPS low)
file(GLOB main_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
add_executable(app ${main_srcs})
target_link_libraries(app PRIVATE high)
"""


def make_tree(tmp_path, files, cmake=CMAKE):
    (tmp_path / "CMakeLists.txt").write_text(cmake)
    for path, body in files.items():
        p = tmp_path / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(body))
    return str(tmp_path)


@pytest.mark.parametrize(
    "files, cmake, expected",
    [
        # Downwards, also through a link of a link and from a subfolder of a recursive package.
        (
            {
                "src/low/a.h": "#include <vector>\n",
                "src/high/sub/b.h": '#include "low/a.h"\n',
                "src/app/main.cpp": '#include "high/sub/b.h"\n#include "low/a.h"\n',
            },
            CMAKE,
            [],
        ),
        # Upwards: the lower package does not link the upper one.
        (
            {"src/low/a.cpp": '#include "low/a.h"\n\n#include "high/b.h"\n', "src/low/a.h": "",
             "src/high/b.h": ""},
            CMAKE,
            ['src/low/a.cpp:3: low includes "high/b.h" of high, which it does not link'],
        ),
        # A folder no target builds, and a header that is not there.
        (
            {"src/stray/c.h": "", "src/high/b.cpp": '#include "high/gone.h"\n'},
            CMAKE,
            ["src/high/b.cpp:1: \"high/gone.h\" is no header under src/",
             "src/stray/c.h: no target builds this folder"],
        ),
        # Two packages that link each other.
        (
            {},
            CMAKE.replace("DEPS Boost::url", "DEPS high"),
            ["CMakeLists.txt: high links itself through ['high', 'low']",
             "CMakeLists.txt: low links itself through ['high', 'low']"],
        ),
    ],
)
def test_faults_of_a_small_tree(tmp_path, files, cmake, expected):
    assert check(make_tree(tmp_path, files, cmake)) == expected


def test_an_allowed_include_passes_until_it_is_no_longer_needed(tmp_path, monkeypatch):
    upwards = ("src/low/a.cpp", "high/b.h")
    monkeypatch.setattr(check_includes, "ALLOWED", {upwards: "moves with the next change"})
    root = make_tree(tmp_path, {"src/low/a.cpp": '#include "high/b.h"\n', "src/high/b.h": ""})
    assert check(root) == []
    (tmp_path / "src/low/a.cpp").write_text("")
    assert check(root) == ['src/low/a.cpp: the allowed include of "high/b.h" is no longer needed']
