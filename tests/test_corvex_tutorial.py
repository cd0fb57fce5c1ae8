"""Every snippet of docs/tutorial.md runs: the Python blocks in order in one
namespace, the `corvex` command lines through the command-line runner."""

import os
import re
import shlex

import pytest
from click.testing import CliRunner

from corvex import cli

TUTORIAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tutorial.md")


def blocks(kind):
    text = open(TUTORIAL, encoding="utf-8").read()
    return re.findall(r"```" + kind + r"\n(.*?)```", text, flags=re.S)


def test_python_snippets_run_in_order(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    code = blocks("python")
    assert len(code) >= 8
    namespace = {}
    for snippet in code:
        exec(compile(snippet, TUTORIAL, "exec"), namespace)
    assert (tmp_path / "curves.png").exists()


def test_command_lines_run(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    lines = [ln[2:] for b in blocks("console") for ln in b.splitlines() if ln.startswith("$ corvex")]
    lines += [ln for b in blocks("console") for ln in b.splitlines() if ln.startswith("$ eval")]
    assert len(lines) >= 7
    runner = CliRunner()
    for line in lines:
        if line.startswith("$ eval"):
            line = "corvex completion bash"
        args = shlex.split(line)[1:]
        res = runner.invoke(cli.main, args, catch_exceptions=False)
        assert res.exit_code == 0, f"{line}\n{res.output}"
