"""The module body of ombrel.async_.fanout and the classes it defines."""

import collections
import importlib
import inspect
import itertools
import logging
import multiprocessing as mp_package
import re
import subprocess
import sys
import textwrap
import types

import pytest

import ombrel.async_.exceptions
import ombrel.log
from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, ChildWork, Pcall

MODULE = "ombrel.async_.fanout"
# Attributes every class statement puts into the class namespace.
CLASS_DUNDERS = {
    "__module__",
    "__qualname__",
    "__doc__",
    "__dict__",
    "__weakref__",
    "__firstlineno__",
    "__static_attributes__",
}
FORK = mp_package.get_context("fork")


def noop():
    return None


def members(cls):
    return [name for name in vars(cls) if name not in CLASS_DUNDERS]


def run_python(code):
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )


class TestModuleNames:
    def test_names_in_order(self):
        # A test build (OMBREL_UNWIND_SITES) says so in one private name more.
        names = [name for name in vars(fanout) if name != "_unwind_sites"]
        first = names.index("os")
        # Only what the import system sets comes before the body's names.
        assert all(name.startswith("__") and name.endswith("__") for name in names[:first])
        assert names[first:] == [
            "os",
            "time",
            "signal",
            "logging",
            "inspect",
            "itertools",
            "functools",
            "namedtuple",
            "ExceptionWithTraceback",
            "managed_handlers",
            "multiprocessing",
            "__pcall_infra__",
            "logger",
            "ChildWork",
            "ChildLabor",
            "Pcall",
            "_child_log_hook",
        ]

    @pytest.mark.parametrize(
        "name", ["os", "time", "signal", "logging", "inspect", "itertools", "functools"]
    )
    def test_standard_modules(self, name):
        assert getattr(fanout, name) is sys.modules[name]

    def test_imported_names(self):
        assert fanout.namedtuple is collections.namedtuple
        assert fanout.ExceptionWithTraceback is ombrel.async_.exceptions.ExceptionWithTraceback
        assert fanout.managed_handlers is ombrel.log.managed_handlers

    def test_multiprocessing_is_the_fork_context(self):
        assert fanout.multiprocessing is FORK
        assert fanout.multiprocessing.get_start_method() == "fork"
        assert not isinstance(fanout.multiprocessing, types.ModuleType)

    def test_no_name_bound_to_the_multiprocessing_package(self):
        assert all(value is not mp_package for value in vars(fanout).values())

    def test_marker(self):
        assert fanout.__pcall_infra__ is True

    def test_logger(self):
        assert fanout.logger is logging.getLogger(MODULE)
        assert fanout.logger.name == MODULE

    def test_no_docstring(self):
        assert fanout.__doc__ is None

    def test_no_module_level_functions(self):
        own = [
            name
            for name, value in vars(fanout).items()
            if getattr(value, "__module__", None) == MODULE
        ]
        assert own == ["ChildWork", "ChildLabor", "Pcall"]
        assert all(isinstance(getattr(fanout, name), type) for name in own)

    def test_import_twice_gives_the_same_module(self):
        again = importlib.import_module(MODULE)
        from ombrel.async_ import fanout as by_from

        assert again is fanout
        assert by_from is fanout
        assert sys.modules[MODULE] is fanout
        assert again.Pcall is Pcall


class TestModuleBody:
    def test_imports_in_order_and_body_runs_once(self):
        result = run_python("""
            import builtins, multiprocessing
            calls, contexts = [], []
            real_import = builtins.__import__
            real_get_context = multiprocessing.get_context

            def recording_import(*args, **kwargs):
                globals_ = args[1] if len(args) > 1 else kwargs.get("globals")
                if args == ("multiprocessing",) and not kwargs:
                    calls.append("multiprocessing()")
                elif globals_ and globals_.get("__name__") == "ombrel.async_.fanout":
                    fromlist = args[3] if len(args) > 3 else kwargs.get("fromlist")
                    level = args[4] if len(args) > 4 else kwargs.get("level", 0)
                    calls.append((args[0], tuple(fromlist or ()), level))
                return real_import(*args, **kwargs)

            def recording_get_context(*args, **kwargs):
                contexts.append((args, kwargs))
                return real_get_context(*args, **kwargs)

            builtins.__import__ = recording_import
            multiprocessing.get_context = recording_get_context
            import ombrel.async_.fanout
            import ombrel.async_.fanout
            from ombrel.async_ import fanout
            builtins.__import__ = real_import
            print(calls)
            print(contexts)
        """)
        assert result.returncode == 0, result.stderr
        calls, contexts = result.stdout.splitlines()
        assert eval(calls) == [
            ("os", (), 0),
            ("time", (), 0),
            ("signal", (), 0),
            ("logging", (), 0),
            ("inspect", (), 0),
            ("itertools", (), 0),
            ("functools", (), 0),
            ("collections", ("namedtuple",), 0),
            ("exceptions", ("ExceptionWithTraceback",), 1),
            ("ombrel.log", ("managed_handlers",), 0),
            "multiprocessing()",
        ]
        assert eval(contexts) == [(("fork",), {})]

    @pytest.mark.parametrize(
        "setup, error",
        [
            pytest.param(
                "sys.modules['ombrel.log'] = None", "ModuleNotFoundError", id="missing-sibling"
            ),
            pytest.param(
                "import multiprocessing\n"
                "def no_fork(method):\n"
                "    raise ValueError('cannot find context for %r' % method)\n"
                "multiprocessing.get_context = no_fork",
                "ValueError",
                id="no-fork-context",
            ),
        ],
    )
    def test_failing_step_aborts_the_import(self, setup, error):
        result = run_python(
            "import sys\n" + setup + "\n"
            "try:\n"
            "    import ombrel.async_.fanout\n"
            "except BaseException as e:\n"
            "    print(type(e).__name__)\n"
            "print('ombrel.async_.fanout' in sys.modules)\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [error, "False"]


class TestChildWork:
    def test_named_tuple(self):
        assert issubclass(ChildWork, tuple)
        assert ChildWork._fields == ("target", "args", "kwargs")
        assert ChildWork._field_defaults == {}
        assert ChildWork.__name__ == ChildWork.__qualname__ == "ChildWork"
        assert ChildWork.__module__ == MODULE

    def test_fields(self):
        work = ChildWork("t", "a", "k")
        assert (work.target, work.args, work.kwargs) == ("t", "a", "k")
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'kwargs'"):
            ChildWork("t", "a")

    def test_no_extra_members(self):
        plain = collections.namedtuple("ChildWork", ["target", "args", "kwargs"])
        assert set(vars(ChildWork)) == set(vars(plain))


class TestChildLaborClass:
    def test_base_and_mro(self):
        assert ChildLabor.__bases__ == (FORK.Process,)
        assert ChildLabor.__mro__ == (ChildLabor, *FORK.Process.__mro__)
        assert type(ChildLabor) is type

    def test_names_and_doc(self):
        assert ChildLabor.__module__ == MODULE
        assert ChildLabor.__qualname__ == ChildLabor.__name__ == "ChildLabor"
        assert isinstance(ChildLabor.__doc__, str)
        assert ChildLabor.__doc__.strip()

    def test_members_in_definition_order(self):
        assert members(ChildLabor) == ["__init__", "_get_steps", "run"]


class TestPcallClass:
    def test_base_and_names(self):
        assert Pcall.__bases__ == (object,)
        assert type(Pcall) is type
        assert Pcall.__module__ == MODULE
        assert Pcall.__qualname__ == Pcall.__name__ == "Pcall"

    def test_members_in_definition_order(self):
        assert members(Pcall) == [
            "pcall",
            "__init__",
            "pids",
            "start",
            "join",
            "terminate",
            "kill",
            "livings",
            "_build_arguments",
            "__class_getitem__",
        ]

    @pytest.mark.parametrize("name", ["pids", "livings"])
    def test_read_only_properties(self, name):
        prop = vars(Pcall)[name]
        assert type(prop) is property
        assert getattr(Pcall, name) is prop
        assert prop.fget is not None
        assert prop.fset is None
        assert prop.fdel is None

    @pytest.mark.parametrize("name", ["pids", "livings"])
    def test_properties_refuse_assignment(self, name):
        instance = Pcall(noop)
        with pytest.raises(
            AttributeError, match=f"^property '{name}' of 'Pcall' object has no setter$"
        ):
            setattr(instance, name, [])
        with pytest.raises(
            AttributeError, match=f"^property '{name}' of 'Pcall' object has no deleter$"
        ):
            delattr(instance, name)

    def test_pcall_is_a_class_method(self):
        assert type(vars(Pcall)["pcall"]) is classmethod
        assert Pcall.pcall.__self__ is Pcall

        class Sub(Pcall):
            pass

        assert Sub.pcall.__self__ is Sub

    @pytest.mark.parametrize(
        "name", ["__init__", "start", "join", "terminate", "kill", "_build_arguments"]
    )
    def test_plain_methods(self, name):
        function = vars(Pcall)[name]
        assert not isinstance(function, (classmethod, staticmethod, property))
        assert getattr(Pcall, name) is function
        instance = Pcall(noop)
        bound = getattr(instance, name)
        assert bound.__self__ is instance
        assert bound.__func__ is function

    @pytest.mark.parametrize(
        "cls, name",
        [
            (Pcall, name)
            for name in [
                "pcall",
                "__init__",
                "pids",
                "start",
                "join",
                "terminate",
                "kill",
                "livings",
                "_build_arguments",
            ]
        ]
        + [(ChildLabor, name) for name in ["__init__", "_get_steps", "run"]],
    )
    def test_function_names(self, cls, name):
        member = vars(cls)[name]
        function = getattr(member, "__func__", None) or getattr(member, "fget", None) or member
        assert function.__name__ == name
        assert function.__qualname__ == f"{cls.__name__}.{name}"
        assert function.__module__ == MODULE


def public_callables():
    return {
        "Pcall": Pcall,
        "Pcall.pcall": vars(Pcall)["pcall"].__func__,
        "Pcall.__init__": vars(Pcall)["__init__"],
        "Pcall.pids": Pcall.pids.fget,
        "Pcall.start": Pcall.start,
        "Pcall.join": Pcall.join,
        "Pcall.terminate": Pcall.terminate,
        "Pcall.kill": Pcall.kill,
        "Pcall.livings": Pcall.livings.fget,
        "Pcall._build_arguments": Pcall._build_arguments,
        "ChildLabor": ChildLabor,
        "ChildLabor.__init__": vars(ChildLabor)["__init__"],
        "ChildLabor._get_steps": ChildLabor._get_steps,
        "ChildLabor.run": ChildLabor.run,
        "ChildWork": ChildWork,
    }


INIT = "targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs"


class TestSignatures:
    @pytest.mark.parametrize(
        "name, expected",
        [
            ("Pcall", f"({INIT})"),
            ("Pcall.pcall", "(cls, *args, **kwargs)"),
            ("Pcall.__init__", f"(self, {INIT})"),
            ("Pcall.pids", "(self)"),
            ("Pcall.start", "(self)"),
            ("Pcall.join", "(self)"),
            ("Pcall.terminate", "(self)"),
            ("Pcall.kill", "(self)"),
            ("Pcall.livings", "(self)"),
            ("Pcall._build_arguments", "(self)"),
            ("ChildLabor", "(index, queue, *args, **kwargs)"),
            ("ChildLabor.__init__", "(self, index, queue, *args, **kwargs)"),
            ("ChildLabor._get_steps", "(self)"),
            ("ChildLabor.run", "(self)"),
            ("ChildWork", "(target, args, kwargs)"),
        ],
    )
    def test_signature(self, name, expected):
        assert str(inspect.signature(public_callables()[name])) == expected

    def test_bound_class_method_signature(self):
        assert str(inspect.signature(Pcall.pcall)) == "(*args, **kwargs)"

    def test_init_parameter_kinds(self):
        kinds = [p.kind for p in inspect.signature(Pcall.__init__).parameters.values()]
        P = inspect.Parameter
        assert kinds == [P.POSITIONAL_OR_KEYWORD] * 7 + [P.VAR_KEYWORD]

    def test_init_defaults(self):
        init = Pcall.__init__
        assert init.__defaults__ == (None, (), (), {}, ())
        assert init.__kwdefaults__ is None

    def test_signature_default_is_the_shared_dict(self):
        shared = Pcall.__init__.__defaults__[3]
        parameter = inspect.signature(Pcall.__init__).parameters["ckwargs"]
        assert parameter.default is shared

    def test_omitted_ckwargs_is_the_shared_default(self):
        shared = Pcall.__init__.__defaults__[3]
        assert type(shared) is dict
        assert Pcall(noop).ckwargs is shared
        assert Pcall([noop, noop], x=[1, 2]).ckwargs is shared
        assert shared == {}
        assert Pcall.__init__.__defaults__[3] is shared

    def test_no_positional_varargs(self):
        with pytest.raises(
            TypeError,
            match=re.escape(
                "Pcall.__init__() takes from 2 to 7 positional arguments but 8 were given"
            ),
        ):
            Pcall(noop, None, (), (), {}, (), "seventh")

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            pytest.param(
                (), {}, "missing 1 required positional argument: 'targets'", id="no-targets"
            ),
            pytest.param(
                (),
                {"timeout": 1},
                "missing 1 required positional argument: 'targets'",
                id="only-timeout",
            ),
            pytest.param(
                (noop,),
                {"targets": noop},
                "got multiple values for argument 'targets'",
                id="targets-twice",
            ),
            pytest.param(
                (noop, None),
                {"timeout": 1},
                "got multiple values for argument 'timeout'",
                id="timeout-twice",
            ),
        ],
    )
    def test_argument_binding_errors(self, args, kwargs, text):
        with pytest.raises(TypeError, match=re.escape(text)):
            Pcall(*args, **kwargs)

    def test_self_cannot_be_a_keyword(self):
        instance = Pcall.__new__(Pcall)
        with pytest.raises(
            TypeError, match=re.escape("Pcall.__init__() got multiple values for argument 'self'")
        ):
            Pcall.__init__(instance, noop, self=[1])


class TestDocstrings:
    @pytest.mark.parametrize(
        "name", [name for name in public_callables() if name != "Pcall.__init__"]
    )
    def test_has_docstring(self, name):
        doc = public_callables()[name].__doc__
        assert isinstance(doc, str)
        assert doc.strip()

    def test_init_has_none(self):
        assert Pcall.__init__.__doc__ is None

    def test_class_doc_describes_the_arguments(self):
        for parameter in [
            "targets",
            "timeout",
            "cargs",
            "iargs",
            "ckwargs",
            "ikwargs",
            "varkwargs",
        ]:
            assert parameter in Pcall.__doc__


class RecordingQueue:
    pass


class TestRebinding:
    def test_child_labor_rebound(self, monkeypatch):
        made = []

        class Recording(ChildLabor):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                made.append(self)

        monkeypatch.setattr(fanout, "ChildLabor", Recording)
        instance = Pcall(noop, iargs=[(1,), (2,)])
        assert made == instance._processes
        assert [type(child) for child in made] == [Recording, Recording]

    def test_multiprocessing_rebound(self, monkeypatch):
        queues = []

        def simple_queue():
            queues.append(RecordingQueue())
            return queues[-1]

        stand_in = types.SimpleNamespace(SimpleQueue=simple_queue)
        monkeypatch.setattr(fanout, "multiprocessing", stand_in)
        instance = Pcall(noop, iargs=[(1,), (2,)])
        assert len(queues) == 1
        assert instance._queue is queues[0]
        assert all(child._queue is queues[0] for child in instance._processes)

    def test_itertools_rebound(self, monkeypatch):
        repeated = []

        def repeat(obj, *rest):
            repeated.append((obj, rest))
            return itertools.repeat(obj, *rest)

        stand_in = types.SimpleNamespace(repeat=repeat)
        monkeypatch.setattr(fanout, "itertools", stand_in)
        Pcall(noop, iargs=[(1,), (2,)])
        assert repeated == [(noop, ())]
