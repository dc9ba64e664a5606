"""The IDL compiler's stages: parser (lexer and parser into a TypeLib), checks
(semantic checks, second identifier set) and emitters (one module per output)."""
