"""Lists the pytest marks that decorate something other than a test.

pytest reads a mark only on a test function or class; on a helper it is
silently ignored, so a test meant for the slow tier runs in the quick
one. Takes Python files as arguments; exits non-zero if it found any.
"""
import ast
import sys


def is_mark(decorator):
    node = decorator.func if isinstance(decorator, ast.Call) else decorator
    while isinstance(node, ast.Attribute):
        if node.attr == "mark" and isinstance(node.value, ast.Name) \
                and node.value.id == "pytest":
            return True
        node = node.value
    return False


def misplaced_marks(path):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            is_test = node.name.startswith("Test" if isinstance(node, ast.ClassDef) else "test")
            for decorator in node.decorator_list:
                if is_mark(decorator) and not is_test:
                    yield f"{path}:{decorator.lineno}: pytest mark on {node.name}, not a test"


def main():
    found = [line for path in sys.argv[1:] for line in misplaced_marks(path)]
    for line in found:
        print(line)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
