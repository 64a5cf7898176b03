# Makes the client's bundle from the built programs (run by the build with cmake -P): each of PROGRAMS (paths
# separated by ";") at the top of the ZIP archive OUTPUT, the layout the updater reads, with its Unix modes;
# then OUTPUT.checksum, its SHA-256 in lower-case hex and a line feed, as every package of the repository has.
# Both are written beside their places and renamed in: the repository never serves half of one.
cmake_minimum_required(VERSION 3.25)

get_filename_component(dir "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME)
set(stage "${dir}/.${name}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
set(names)
foreach(program IN LISTS PROGRAMS)
  get_filename_component(base "${program}" NAME)
  # A hard link: the programs are large in a debug build, and the archive takes their modes from them.
  file(CREATE_LINK "${program}" "${stage}/${base}" COPY_ON_ERROR)
  list(APPEND names "${base}")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${dir}/.${name}.tmp" --format=zip -- ${names}
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${stage}")
if(failed)
  message(FATAL_ERROR "cannot make ${OUTPUT}: ${failed}")
endif()
file(SHA256 "${dir}/.${name}.tmp" digest)
file(WRITE "${dir}/.${name}.checksum.tmp" "${digest}\n")
file(RENAME "${dir}/.${name}.tmp" "${OUTPUT}")
file(RENAME "${dir}/.${name}.checksum.tmp" "${OUTPUT}.checksum")
