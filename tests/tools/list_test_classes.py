"""Prints, separated by semicolons (a CMake list), the test classes of a
unittest module: the classes unittest would run on their own, found by
reading the source without importing it (no side effect at configure time).

A class counts when it is a TestCase (one of its bases, or of the bases it
takes from the same file, is named *TestCase) and has at least one test_
method of its own or from a base in the same file.
"""
import ast
import sys


def test_classes(source):
    classes = {node.name: node for node in ast.parse(source).body if isinstance(node, ast.ClassDef)}

    def base_names(node):
        for base in node.bases:
            if isinstance(base, ast.Name):
                yield base.id
            elif isinstance(base, ast.Attribute):
                yield base.attr

    def lineage(name, seen=()):
        """The class and the bases it takes from this file, nearest first."""
        node = classes[name]
        yield node
        for base in base_names(node):
            if base in classes and base not in seen:
                yield from lineage(base, seen + (name,))

    def is_test_case(name):
        return any(base.endswith("TestCase") for node in lineage(name) for base in base_names(node))

    def has_tests(name):
        return any(
            isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")
            for node in lineage(name)
            for item in node.body
        )

    return [name for name in classes if is_test_case(name) and has_tests(name)]


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        names = test_classes(source.read())
    if not names:
        sys.exit("%s: no test class found" % sys.argv[1])
    sys.stdout.write(";".join(names))


if __name__ == "__main__":
    main()
