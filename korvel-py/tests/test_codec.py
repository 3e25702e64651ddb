"""The value codec: Python objects to JSON bytes and back, joined fork results, empty buffers."""

import json
import sys
import types

import pytest

ENCODE = [
    (None, b"null"),
    ({"a": 1, "b": [1, 2]}, b'{"a": 1, "b": [1, 2]}'),
    ("\u00e9", b'"\\u00e9"'),
    (float("nan"), b"NaN"),
    (float("-inf"), b"-Infinity"),
    (10**30, b"1000000000000000000000000000000"),
    (True, b"true"),
    ("a\x00b", b'"a\\u0000b"'),
]


@pytest.mark.parametrize("value, encoded", ENCODE)
def test_encode(kt, value, encoded):
    assert kt.encode(value) == encoded


def test_encode_failures_pass_unchanged(kt):
    with pytest.raises(TypeError, match="not JSON serializable"):
        kt.encode({1, 2})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        kt.encode(loop)
    with pytest.raises(ValueError, match="integer string conversion"):
        kt.encode(10**5000)


DECODE = [
    # An empty buffer is None: the payload of a timed-out signal wait, an empty final output.
    (b"", None),
    (b"[]", []),
    (b"  [1, 2]\n", [1, 2]),
    (b'[["a",[49]],["b",[123,125]]]', {"a": 1, "b": {}}),
    (b'[["a","1"]]', {"a": 1}),
    (b'[["a",[49]],["a",[50]]]', {"a": 2}),
    (b'[["x",[49]],["y",[50]]]\n', {"x": 1, "y": 2}),
    (b' [ [ "a" , [ 49 ] ] ] ', {"a": 1}),
    (b'[["a\\u00e9",[49]]]', {"a\u00e9": 1}),
    (b'[["a",[]]]', {"a": None}),
    # The joined shape, but a branch's bytes are no JSON text: plain JSON values.
    (b'[["a","b"],["c","d"]]', [["a", "b"], ["c", "d"]]),
    (b'[["a","1"],["c","d"]]', [["a", "1"], ["c", "d"]]),
    (b'[["a",[1,2]]]', [["a", [1, 2]]]),
    (b'[["a",[200]]]', [["a", [200]]]),
    (b'[["a",[49,255]]]', [["a", [49, 255]]]),
    # Not the joined shape: plain JSON values.
    (b'[["a",[1,2],3]]', [["a", [1, 2], 3]]),
    (b'[["a",[256]]]', [["a", [256]]]),
    (b'[["a",[-1]]]', [["a", [-1]]]),
    (b'[["a",[1.0]]]', [["a", [1.0]]]),
    (b'[["a",[1e1]]]', [["a", [10.0]]]),
    (b"[[1,[2]]]", [[1, [2]]]),
]


@pytest.mark.parametrize("data, value", DECODE)
def test_decode(kt, data, value):
    decoded = kt.decode(data)
    assert decoded == value
    if isinstance(value, dict):
        assert list(decoded) == list(value)


# The dict form as the README states it: every pair's value JSON text, as a string or as its byte
# values, or empty ("" or []), which reads as None as an empty branch output does; any other
# value leaves the whole list as it is.
DICT_FORM = [
    ([["k", "1"], ["m", [91, 93]], ["n", ""]], {"k": 1, "m": [], "n": None}),
    ([["k", ""]], {"k": None}),
    ([["k", []]], {"k": None}),
    ([["k", ""], ["m", []]], {"k": None, "m": None}),
    ([["k", " 2 "], ["k", "[]"]], {"k": []}),
    ([["k", ""], ["m", "v"]], [["k", ""], ["m", "v"]]),
    ([["k", []], ["m", [1, 2]]], [["k", []], ["m", [1, 2]]]),
    ([["k", "1"], ["m", None]], [["k", "1"], ["m", None]]),
    ([], []),
]


@pytest.mark.parametrize("value, received", DICT_FORM)
def test_values_in_the_dict_form(kt, value, received):
    assert kt.decode(kt.encode(value)) == received


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"\xff", ValueError, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b'"a\xe2\x82"', ValueError, "invalid utf-8 sequence of 2 bytes from index 2"),
        (b'"ab\xe2\x82', ValueError, "incomplete utf-8 byte sequence from index 3"),
        (b'"\xed\xa0\x80"', ValueError, "invalid utf-8 sequence of 1 bytes from index 1"),
        # The joined shape with a branch's bytes no UTF-8: the whole buffer is read, and refused.
        (b'[["a","\xff"]]', ValueError, "invalid utf-8 sequence of 1 bytes from index 7"),
        (b'[["a",[49]]]x', json.JSONDecodeError, "Extra data"),
        (b" ", json.JSONDecodeError, "Expecting value"),
        (b"nope", json.JSONDecodeError, "Expecting value"),
    ],
)
def test_decode_failures(kt, data, error, message):
    with pytest.raises(error) as info:
        kt.decode(data)
    assert message in str(info.value)


def test_round_trip_of_arbitrary_values(kt):
    value = {"text": "caf\u00e9 \U0001f600", "n": [0, -1, 2.5, None, True], "nested": {"k": []}}
    assert kt.decode(kt.encode(value)) == value


def fake_dumps(value):
    return f"<{value!r}>"


def fake_loads(text):
    return ("loaded", text)


def json_module(**attributes):
    module = types.ModuleType("json")
    vars(module).update(attributes)
    return module


# Each replaces what the codec must find as json.dumps and json.loads, after the real module has
# been used once: the module table and the module's functions are read on every call.
STAND_INS = {
    "functions replaced": lambda mp: (
        mp.setattr(json, "dumps", fake_dumps),
        mp.setattr(json, "loads", fake_loads),
    ),
    "another module": lambda mp: mp.setitem(
        sys.modules, "json", json_module(dumps=fake_dumps, loads=fake_loads)
    ),
    "functions from module __getattr__": lambda mp: mp.setitem(
        sys.modules,
        "json",
        json_module(__getattr__={"dumps": fake_dumps, "loads": fake_loads}.__getitem__),
    ),
    "an object that is not a module": lambda mp: mp.setitem(
        sys.modules, "json", types.SimpleNamespace(dumps=fake_dumps, loads=fake_loads)
    ),
}


@pytest.mark.parametrize("replace", STAND_INS.values(), ids=STAND_INS.keys())
def test_json_is_found_afresh_on_every_call(kt, monkeypatch, replace):
    assert (kt.encode(1), kt.decode(b"1")) == (b"1", 1)
    replace(monkeypatch)
    assert (kt.encode(1), kt.decode(b"1")) == (b"<1>", ("loaded", "1"))
    monkeypatch.undo()
    assert (kt.encode(1), kt.decode(b"1")) == (b"1", 1)


@pytest.mark.parametrize(
    "stand_in, error, message",
    [
        (None, ImportError, "json"),
        (json_module(dumps=lambda value: 1), TypeError, "json.dumps did not return a str"),
        (json_module(), AttributeError, "dumps"),
    ],
)
def test_json_stand_in_failures(kt, monkeypatch, stand_in, error, message):
    kt.encode(1)
    monkeypatch.setitem(sys.modules, "json", stand_in)
    with pytest.raises(error, match=message):
        kt.encode(1)


def test_a_replaced_import_is_asked_on_every_call(kt, monkeypatch):
    import builtins

    kt.encode(1)  # json imported and seen once through the interpreter's own __import__
    real_import = builtins.__import__
    asked = []

    def recording_import(name, *args, **kwargs):
        asked.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    assert (kt.encode(1), kt.decode(b"1")) == (b"1", 1)
    assert asked.count("json") == 2
    monkeypatch.undo()
    asked.clear()
    kt.encode(1)
    assert asked == []
