# Turns every file below ROOT into a byte array in one C++ source, with a
# sorted index, so the executable carries a read-only copy of the tree.
file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/*)
list(SORT files)
set(out "// Generated at build time from the theme folder; do not edit.\n#include \"themes/embedded.hpp\"\nnamespace stowly::themes {\nnamespace {\n")
set(index "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${ROOT}/${f} hex HEX)
  file(SIZE ${ROOT}/${f} size)
  file(SHA256 ${ROOT}/${f} digest)
  string(SUBSTRING "${digest}" 0 32 digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND index "  {\"${f}\", reinterpret_cast<const char*>(f${i}), ${size}, \"${digest}\"},\n")
  math(EXPR i "${i}+1")
endforeach()
# The tree's date is the time of the last commit that touched it, the same
# for every build of that commit (0 outside a git checkout: no date then).
execute_process(COMMAND git log -1 --format=%ct -- . WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE built
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT built MATCHES "^[0-9]+$")
  set(built 0)
endif()
string(APPEND out "const EmbeddedFile kFiles[] = {\n${index}};\n}  // namespace\n")
string(APPEND out "long long embeddedTreeTime() { return ${built}; }\n")
string(APPEND out "std::span<const EmbeddedFile> embeddedFiles() { return {kFiles, sizeof(kFiles) / sizeof(kFiles[0])}; }\n}  // namespace stowly::themes\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
