# pe_machine.cmake: kestrune_pe_machine(FILE OUT_VAR) reads the machine type of
# a Windows program or library (its PE header) as 4 lower-case hex digits
# ("8664" for amd64, "014c" for x86, "aa64" for arm64), or a sentence saying
# why the file is no such thing. Used by the configuration and by
# build_msi.cmake to refuse a wintun.dll for another processor.
function(kestrune_pe_machine file out)
  if(NOT EXISTS "${file}")
    set(${out} "missing" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" dos LIMIT 64 HEX)
  string(LENGTH "${dos}" length)
  if(length LESS 128 OR NOT dos MATCHES "^4d5a")
    set(${out} "not a Windows program or library (no MZ header)" PARENT_SCOPE)
    return()
  endif()
  # e_lfanew, little-endian, at offset 0x3c: where the PE header starts.
  string(SUBSTRING "${dos}" 120 8 raw)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" raw "${raw}")
  math(EXPR at "0x${raw}")
  file(READ "${file}" pe OFFSET ${at} LIMIT 6 HEX)
  if(NOT pe MATCHES "^50450000....$")
    set(${out} "not a Windows program or library (no PE header)" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${pe}" 8 4 machine)
  string(REGEX REPLACE "^(..)(..)$" "\\2\\1" machine "${machine}")
  set(${out} "${machine}" PARENT_SCOPE)
endfunction()

# kestrune_require_amd64(FILE WHAT): a fatal error unless FILE is for amd64.
function(kestrune_require_amd64 file what)
  kestrune_pe_machine("${file}" machine)
  if(machine STREQUAL "8664")
    return()
  endif()
  set(names_014c "x86 (32-bit)")
  set(names_aa64 "arm64")
  set(names_01c4 "arm (32-bit)")
  if(DEFINED names_${machine})
    set(machine "built for ${names_${machine}}")
  elseif(machine MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    set(machine "built for machine type 0x${machine}")
  endif()
  message(FATAL_ERROR "${what} ${file}: ${machine}; the package needs the amd64 one "
                      "(the wintun.dll in the amd64 folder of Wintun's release)")
endfunction()
