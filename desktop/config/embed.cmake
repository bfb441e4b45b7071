# Embedding files in the programs: a C++ source whose assembler block pulls
# each file in with .incbin, giving SYMBOL and SYMBOL_end for its bytes.

# Appends the assembler text for one file to the variable named by `out`.
function(tarnwick_embed_asm out symbol path)
  string(APPEND ${out}
    "  \".pushsection .rodata\\n\"\n"
    "  \".balign 16\\n\"\n"
    "  \".global ${symbol}\\n\"\n"
    "  \"${symbol}:\\n\"\n"
    "  \".incbin \\\"${path}\\\"\\n\"\n"
    "  \".global ${symbol}_end\\n\"\n"
    "  \"${symbol}_end:\\n\"\n"
    "  \".byte 0\\n\"\n"
    "  \".popsection\\n\"\n")
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

# Wraps assembler text into a source file's text.
function(tarnwick_embed_block out asm)
  set(${out} "__asm__(\n${asm});\n" PARENT_SCOPE)
endfunction()
