# build_msi.cmake: builds the Windows package. Run by the `installer` target
# through the copy that CMake writes into the build folder
# (installer/build_msi_run.cmake, with every input filled in); VERSION and OUT
# may be given again on its command line, which the Wine check does to build
# a higher version for its upgrade test:
#   cmake -DVERSION=0.1.1 -DOUT=/tmp/k.msi -P build-win/installer/build_msi_run.cmake
#
# Steps: check wintun.dll's machine type; stage the files (signing the
# programs when a certificate is given); fill in the wxs; wixl; set what wixl
# cannot express with msibuild; sign the package; say what was written.
include("${SOURCE_DIR}/pe_machine.cmake")

# The same for every version, so a newer package replaces an older one.
set(UPGRADE_CODE "{C72562D2-A333-4F2C-B588-C296418AFD59}")

if(NOT WIXL OR NOT MSIBUILD)
  message(FATAL_ERROR "wixl or msibuild is missing: apt-get install wixl msitools "
                      "(scripts/setup.sh does), then configure the build again")
endif()
foreach(var VERSION OUT STAGE KESTRUNE_EXE TRAY_EXE ACTIONS_DLL ICON)
  if(NOT ${var})
    message(FATAL_ERROR "build_msi.cmake: ${var} is not set")
  endif()
endforeach()

# ---- wintun.dll ------------------------------------------------------------------------
set(wintun "")
if(WINTUN_DLL)
  kestrune_require_amd64("${WINTUN_DLL}" "KESTRUNE_WINTUN_DLL")
  set(wintun "${WINTUN_DLL}")
elseif(TEST_WINTUN_DLL AND EXISTS "${TEST_WINTUN_DLL}")
  set(wintun "${TEST_WINTUN_DLL}")  # the test stand-in built from our sources
endif()

# ---- the staged files, signed when a certificate is given ------------------------------
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
set(signed "unsigned")
# Copies in to out, without its debugging sections when it is one of our
# programs (the build keeps them; users need none), and signs it.
function(stage_file in out)
  file(COPY_FILE "${in}" "${out}")
  if(STRIP AND NOT in MATCHES "\\.msi$")
    execute_process(COMMAND "${STRIP}" --strip-debug "${out}" RESULT_VARIABLE rc ERROR_VARIABLE said)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${STRIP} failed on ${out}:\n${said}")
    endif()
  endif()
  if(NOT SIGN_PKCS12)
    return()
  endif()
  file(RENAME "${out}" "${out}.unsigned")
  set(in "${out}.unsigned")
  set(args sign -pkcs12 "${SIGN_PKCS12}" -h sha256 -n Kestrune)
  if(SIGN_PASSWORD_FILE)
    list(APPEND args -readpass "${SIGN_PASSWORD_FILE}")
  endif()
  if(SIGN_TIMESTAMP_URL)
    list(APPEND args -t "${SIGN_TIMESTAMP_URL}")
  endif()
  execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${in}" -out "${out}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signing ${in} with ${SIGN_PKCS12} failed:\n${said}"
                        "Check KESTRUNE_SIGN_PKCS12 and KESTRUNE_SIGN_PASSWORD_FILE.")
  endif()
endfunction()
if(SIGN_PKCS12)
  set(signed "signed with ${SIGN_PKCS12}")
endif()
stage_file("${KESTRUNE_EXE}" "${STAGE}/kestrune.exe")
stage_file("${TRAY_EXE}" "${STAGE}/tray.exe")
stage_file("${ACTIONS_DLL}" "${STAGE}/kestrune_msi_actions.dll")
set(WINTUN_COMPONENT "")
set(WINTUN_REF "")
if(wintun)
  file(COPY_FILE "${wintun}" "${STAGE}/wintun.dll")  # signed by its maker
  set(WINTUN_COMPONENT
      "          <Component Id=\"Wintun\" Guid=\"*\" Win64=\"yes\">\n"
      "            <File Id=\"wintun.dll\" Name=\"wintun.dll\" Source=\"wintun.dll\" KeyPath=\"yes\"/>\n"
      "          </Component>")
  string(JOIN "" WINTUN_COMPONENT ${WINTUN_COMPONENT})
  set(WINTUN_REF "      <ComponentRef Id=\"Wintun\"/>")
endif()

# ---- the package -----------------------------------------------------------------------
file(COPY_FILE "${ICON}" "${STAGE}/kestrune.ico")
# wixl finds the files by their names, in the folder it runs in.
configure_file("${SOURCE_DIR}/kestrune.wxs.in" "${STAGE}/kestrune.wxs" @ONLY)
set(unsigned_msi "${STAGE}/kestrune.msi")
execute_process(COMMAND "${WIXL}" -a x64 -o "${unsigned_msi}" kestrune.wxs
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed on ${STAGE}/kestrune.wxs:\n${said}")
endif()

# What wixl cannot write. The custom action types are Windows Installer's
# numbers: the base type plus 0x40 (ignore the exit code), 0x100 (rollback),
# 0x400 (deferred), 0x800 (no impersonation) and 0x2000 (hidden target).
set(queries
    # ImportLink: DLL (1), deferred, as LocalSystem, its data never logged.
    "UPDATE `CustomAction` SET `Type` = 11265 WHERE `Action` = 'ImportLink'"
    # InstallServiceRollback: program file (18), ignore, rollback, deferred, as LocalSystem.
    "UPDATE `CustomAction` SET `Type` = 3410 WHERE `Action` = 'InstallServiceRollback'"
    # A package of the same version replaces an installed one too (a rebuild), so
    # there is never a second entry in Apps & features.
    # (its row's attributes are part of the table's key: replaced, not updated; 513 is
    # migrate features plus the inclusive maximum).
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${UPGRADE_CODE}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    # The properties a deployment sets reach the installation even when its
    # interface runs without administrator rights.
    "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED|WIX_UPGRADE_DETECTED|LINK|NOTRAY|NOSTART|PURGE' WHERE `Property` = 'SecureCustomProperties'"
    # The tray at log-on unless NOTRAY is set (to anything but 0), and that choice
    # recorded for upgrades.
    "UPDATE `Component` SET `Condition` = 'NOT NOTRAY OR NOTRAY = \"0\"' WHERE `Component` = 'TrayAtLogOn'"
    "UPDATE `Component` SET `Condition` = 'NOTRAY AND NOTRAY <> \"0\"' WHERE `Component` = 'NoTrayChoice'")
foreach(query IN LISTS queries)
  string(REPLACE "|" ";" query "${query}")  # a list separator in a CMake list
  execute_process(COMMAND "${MSIBUILD}" "${unsigned_msi}" -q "${query}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild failed on \"${query}\":\n${said}")
  endif()
endforeach()

stage_file("${unsigned_msi}" "${OUT}")
file(SIZE "${OUT}" size)
if(wintun)
  set(carries "with wintun.dll from ${wintun}")
else()
  set(carries "without wintun.dll")
endif()
message(STATUS "wrote ${OUT}: ${size} bytes, version ${VERSION}, ${carries}, ${signed}")
