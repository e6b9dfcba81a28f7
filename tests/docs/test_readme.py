"""Every Python example of README.md runs as printed, against the installed package.

Each ```python block runs in a fresh interpreter (this file is the runner).
An expression statement whose line ends in a comment that is a Python literal,
such as ``Pcall.pcall(...)   # (1, 8, 81)``, must evaluate to that literal.
A plain ``` block right after a python block is the output the example
prints: its lines must appear, in order and together, in what the run writes
to stdout and stderr, modulo file paths, line numbers, pids and addresses.
Without such a block the example must exit with status 0.
"""

import ast
import io
import re
import subprocess
import sys
import tokenize
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


@dataclass
class Example:
    heading: str
    line: int  # of the opening fence in README.md
    code: str
    output: str | None  # the plain block that follows, if any


def examples(text):
    """The python blocks of a Markdown text, each with the output block after it."""
    found = []
    heading = ""
    lines = text.splitlines()
    i = 0
    last = None  # the python example just closed, while only blank lines follow it
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
            last = None
        elif line.startswith("```"):
            lang = line[3:].strip()
            end = i + 1
            while not lines[end].startswith("```"):
                end += 1
            body = "\n".join(lines[i + 1 : end]) + "\n"
            if lang == "python":
                last = Example(heading, i + 1, body, None)
                found.append(last)
            else:
                if lang == "" and last is not None:
                    last.output = body
                last = None
            i = end
        elif line.strip():
            last = None
        i += 1
    return found


def checked_results(code):
    """(line, expected literal source) for each expression whose line ends in a literal comment."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    checks = []
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Expr) and node.end_lineno in comments:
            text = comments[node.end_lineno]
            try:
                ast.literal_eval(text)
            except (ValueError, SyntaxError):
                continue  # prose, or a placeholder such as (pid0, pid1)
            checks.append((node.end_lineno, text))
    return checks


def _instrument(tree, code):
    """Turns each checked expression into a call of __readme_check__."""
    wanted = dict(checked_results(code))

    class Rewrite(ast.NodeTransformer):
        def visit_Expr(self, node):
            if node.end_lineno not in wanted:
                return node
            expected = ast.parse(wanted[node.end_lineno], mode="eval").body
            call = ast.Call(
                ast.Name("__readme_check__", ast.Load()),
                [node.value, expected, ast.Constant(node.end_lineno)],
                [],
            )
            return ast.copy_location(ast.Expr(ast.copy_location(call, node)), node)

    return ast.fix_missing_locations(Rewrite().visit(tree))


def _readme_check(value, expected, line):
    if value != expected:
        raise AssertionError(f"line {line}: the README says {expected!r}, the code gives {value!r}")


def run_example(path):
    """Runs a block saved at path as __main__, as `python path` would, checking its results."""
    code = Path(path).read_text()
    program = compile(_instrument(ast.parse(code), code), str(path), "exec")
    main = types.ModuleType("__main__")
    main.__file__ = str(path)
    main.__readme_check__ = _readme_check
    sys.modules["__main__"] = main
    sys.argv = [str(path)]
    try:
        exec(program, main.__dict__)
    except SystemExit:
        raise
    except BaseException as error:
        # printed as the script's own uncaught exception: without this frame
        error = error.with_traceback(error.__traceback__.tb_next)
        sys.excepthook(type(error), error, error.__traceback__)
        sys.exit(1)


def run(code, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code)
    return subprocess.run(
        [sys.executable, "-P", "-W", "error", __file__, str(script)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=300,
        check=False,
    )


_VARIABLE = [
    (re.compile(r'File "[^"]*", line \d+'), 'File "...", line N'),
    (re.compile(r"\b(pid[= ]?|PID-)\d+", re.IGNORECASE), r"\1N"),
    (re.compile(r"\b0x[0-9a-f]+\b"), "0x..."),
]


def normalised(text):
    lines = []
    for line in text.splitlines():
        masked = line
        for pattern, replacement in _VARIABLE:
            masked = pattern.sub(replacement, masked)
        lines.append(masked.rstrip())
    while lines and not lines[-1]:
        lines.pop()
    return lines


def contains(lines, part):
    return any(lines[i : i + len(part)] == part for i in range(len(lines) - len(part) + 1))


README_EXAMPLES = examples(README.read_text())


def test_readme_has_checked_examples():
    assert README_EXAMPLES, "no ```python block found in README.md"
    assert any(checked_results(example.code) for example in README_EXAMPLES)
    assert any(example.output for example in README_EXAMPLES)


def _example_id(example):
    return f"{example.heading} (README line {example.line})"


@pytest.mark.parametrize("example", README_EXAMPLES, ids=_example_id)
def test_readme_example(example, tmp_path):
    done = run(example.code, tmp_path)
    if example.output is None:
        assert done.returncode == 0, done.stdout
    else:
        shown = normalised(example.output)
        assert contains(normalised(done.stdout), shown), (
            f"the README shows:\n{example.output}\nthe example prints:\n{done.stdout}"
        )


# The runner itself: a wrong result, a raising example and prose comments.
@pytest.mark.parametrize(
    "code, returncode, printed",
    [
        ("abs(-3)   # 3\n", 0, ""),
        ("abs(-3)   # 4\n", 1, "AssertionError: line 1: the README says 4, the code gives 3"),
        ("x = [1]\nx.append(2)\nx   # [1, 2]\n", 0, ""),
        ("abs(-3)   # (three, no literal)\n", 0, ""),
        ("for i in range(2):\n    abs(-i)   # 5\n", 1, "the README says 5, the code gives 0"),
        ("raise ValueError('shown')\n", 1, 'File "...", line N, in <module>'),
    ],
    ids=["right", "wrong", "last-line", "prose", "nested", "raises"],
)
def test_runner(code, returncode, printed, tmp_path):
    done = run(code, tmp_path)
    assert done.returncode == returncode, done.stdout
    assert printed in "\n".join(normalised(done.stdout))
    if printed.startswith("File"):
        assert "test_readme.py" not in done.stdout  # the runner's own frame is left out


@pytest.mark.parametrize(
    "text, expected",
    [
        ("```python\na = 1\n```\n\n```\nout\n```\n", [("a = 1\n", "out\n")]),
        ("```python\na = 1\n```\nsome prose\n```\nout\n```\n", [("a = 1\n", None)]),
        ("```python\na = 1\n```\n```sh\nls\n```\n", [("a = 1\n", None)]),
        ("```sh\nls\n```\n```\nout\n```\n", []),
    ],
    ids=["output", "prose-between", "other-language", "no-python"],
)
def test_examples_pairs_output_blocks(text, expected):
    assert [(e.code, e.output) for e in examples(text)] == expected


if __name__ == "__main__":
    run_example(sys.argv[1])
