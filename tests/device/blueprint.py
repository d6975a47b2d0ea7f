"""A reader for the Android.bp files of this tree: modules with their
properties (strings, lists, bools, integers, maps), comments, top-level
variable assignments and '+' concatenation."""

import re

_TOKEN = re.compile(r'''
    (?P<space>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\]|\\.)*"|`[^`]*`)
  | (?P<number>-?\d+)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[{}\[\]:,=+()])
''', re.VERBOSE | re.DOTALL)


class BlueprintError(Exception):
    pass


def _tokens(text, path):
    pos = 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if not match:
            line = text.count('\n', 0, pos) + 1
            raise BlueprintError(f'{path}:{line}: cannot read {text[pos:pos + 20]!r}')
        pos = match.end()
        kind = match.lastgroup
        if kind != 'space':
            yield kind, match.group(kind), text.count('\n', 0, match.start()) + 1


class _Parser:
    def __init__(self, text, path):
        self.path = path
        self.tokens = list(_tokens(text, path))
        self.pos = 0
        self.variables = {}

    def _peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else ('end', '', 0)

    def _take(self, value=None):
        kind, text, line = self._peek()
        if kind == 'end' or (value is not None and text != value):
            raise BlueprintError(f'{self.path}:{line}: expected {value or "more"}, found {text!r}')
        self.pos += 1
        return kind, text, line

    def _skip(self, value):
        if self._peek()[1] == value and self._peek()[0] == 'punct':
            self.pos += 1
            return True
        return False

    def _single(self):
        kind, text, line = self._take()
        if kind == 'string':
            return text[1:-1] if text[0] == '`' else bytes(text[1:-1], 'utf-8').decode('unicode_escape')
        if kind == 'number':
            return int(text)
        if kind == 'name':
            if text in ('true', 'false'):
                return text == 'true'
            if text not in self.variables:
                raise BlueprintError(f'{self.path}:{line}: unknown variable {text}')
            return self.variables[text]
        if text == '[':
            items = []
            while not self._skip(']'):
                items.append(self._value())
                if not self._skip(','):
                    self._take(']')
                    break
            return items
        if text == '{':
            return self._properties('}')
        raise BlueprintError(f'{self.path}:{line}: unexpected {text!r}')

    def _value(self):
        value = self._single()
        while self._skip('+'):
            value = value + self._single()
        return value

    def _properties(self, closing):
        properties = {}
        while not self._skip(closing):
            _, key, _ = self._take()
            if not self._skip(':'):
                self._take('=')
            properties[key] = self._value()
            if not self._skip(','):
                self._take(closing)
                break
        return properties

    def modules(self):
        found = []
        while self._peek()[0] != 'end':
            _, name, line = self._take()
            if self._skip('='):
                self.variables[name] = self._value()
            elif self._skip('+'):
                self._take('=')
                self.variables[name] = self.variables[name] + self._value()
            else:
                opening = self._take()[1]
                if opening not in ('{', '('):
                    raise BlueprintError(f'{self.path}:{line}: expected a module body after {name}')
                properties = self._properties('}' if opening == '{' else ')')
                found.append({'type': name, 'line': line, **properties})
        return found


def read_modules(path):
    """The modules of one Android.bp, each a dict with 'type', 'line' and its properties."""
    with open(path, encoding='utf-8') as f:
        return _Parser(f.read(), path).modules()
