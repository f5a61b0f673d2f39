# The executables carry a standard VS_VERSIONINFO block, built here from the
# project's one version number, in an ELF section of its own (".densora_version")
# where GetVersionInfoText finds it. The block is emitted as a byte array in a
# generated C++ file, so no tool beyond the compiler is needed.

set(DENSORA_VERSION_SECTION ".densora_version" CACHE INTERNAL "")
set(DENSORA_COMPANY_NAME "Vox Software")
set(DENSORA_PRODUCT_NAME "Densora")

# UTF-16LE of an ASCII text plus its terminator, as a hex string.
function(_densora_utf16_hex text out)
  if(NOT text MATCHES "^[ -~]*$")
    message(FATAL_ERROR "version resource texts must be printable ASCII: '${text}'")
  endif()
  string(HEX "${text}" _hex)
  string(REGEX REPLACE "(..)" "\\100" _hex "${_hex}")
  set(${out} "${_hex}0000" PARENT_SCOPE)
endfunction()

function(_densora_hex_le16 value out)
  math(EXPR _lo "${value} & 255" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR _hi "(${value} >> 8) & 255" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" _lo "${_lo}")
  string(REGEX REPLACE "^0x" "" _hi "${_hi}")
  string(LENGTH "${_lo}" _n)
  if(_n EQUAL 1)
    set(_lo "0${_lo}")
  endif()
  string(LENGTH "${_hi}" _n)
  if(_n EQUAL 1)
    set(_hi "0${_hi}")
  endif()
  set(${out} "${_lo}${_hi}" PARENT_SCOPE)
endfunction()

function(_densora_hex_le32 value out)
  math(EXPR _low "${value} & 65535")
  math(EXPR _high "(${value} >> 16) & 65535")
  _densora_hex_le16(${_low} _a)
  _densora_hex_le16(${_high} _b)
  set(${out} "${_a}${_b}" PARENT_SCOPE)
endfunction()

# Pads a hex string with zero bytes to a multiple of four bytes. Every node
# starts on such a boundary of the block, so padding relative to the node is
# padding relative to the block.
function(_densora_pad4 hex out)
  string(LENGTH "${hex}" _n)
  math(EXPR _rem "(${_n} / 2) % 4")
  if(NOT _rem EQUAL 0)
    math(EXPR _pad "4 - ${_rem}")
    foreach(_i RANGE 1 ${_pad})
      string(APPEND hex "00")
    endforeach()
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# One node: wLength, wValueLength, wType, key, padding, value, padding,
# children. Children are given already padded one after the other.
function(_densora_node key type value_hex value_length children_hex out)
  _densora_utf16_hex("${key}" _key)
  set(_body "${_key}")
  # The six header bytes come first; pad as if they were there.
  _densora_pad4("000000000000${_body}" _tmp)
  string(SUBSTRING "${_tmp}" 12 -1 _body)
  string(APPEND _body "${value_hex}")
  if(NOT children_hex STREQUAL "")
    _densora_pad4("000000000000${_body}" _tmp)
    string(SUBSTRING "${_tmp}" 12 -1 _body)
    string(APPEND _body "${children_hex}")
  endif()
  string(LENGTH "${_body}" _n)
  math(EXPR _len "${_n} / 2 + 6")
  if(_len GREATER 65535)
    message(FATAL_ERROR "version resource too large")
  endif()
  _densora_hex_le16(${_len} _l)
  _densora_hex_le16(${value_length} _v)
  _densora_hex_le16(${type} _t)
  _densora_pad4("${_l}${_v}${_t}${_body}" _node)
  set(${out} "${_node}" PARENT_SCOPE)
endfunction()

function(_densora_string_node name text out)
  _densora_utf16_hex("${text}" _v)
  string(LENGTH "${text}" _chars)
  math(EXPR _chars "${_chars} + 1")
  _densora_node("${name}" 1 "${_v}" ${_chars} "" _n)
  set(${out} "${_n}" PARENT_SCOPE)
endfunction()

# Writes the block for the given version texts as a C++ source file.
function(densora_write_version_source file)
  set(_v0 ${PROJECT_VERSION_MAJOR})
  set(_v1 ${PROJECT_VERSION_MINOR})
  set(_v2 ${PROJECT_VERSION_PATCH})
  set(_v3 ${PROJECT_VERSION_TWEAK})
  foreach(_i _v0 _v1 _v2 _v3)
    if("${${_i}}" STREQUAL "")
      set(${_i} 0)
    endif()
  endforeach()
  set(_file_version "${_v0}.${_v1}.${_v2}.${_v3}")
  set(_product_version "${_v0}.${_v1}")
  if(NOT DENSORA_COPYRIGHT_YEAR MATCHES "^[0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR "DENSORA_COPYRIGHT_YEAR must be set beside the project version")
  endif()
  set(_copyright "Copyright (C) ${DENSORA_COPYRIGHT_YEAR} ${DENSORA_COMPANY_NAME}")

  # VS_FIXEDFILEINFO: signature, structure version 1.0, file and product
  # versions, flags mask, flags, VOS__WINDOWS32, VFT_APP, no subtype, no date.
  math(EXPR _ms "(${_v0} << 16) | ${_v1}")
  math(EXPR _ls "(${_v2} << 16) | ${_v3}")
  set(_fixed "")
  foreach(_word 0xFEEF04BD 0x00010000 ${_ms} ${_ls} ${_ms} ${_ls} 0x3F 0 0x4 0x1 0 0 0)
    _densora_hex_le32(${_word} _w)
    string(APPEND _fixed "${_w}")
  endforeach()

  set(_strings "")
  foreach(_pair
      "CompanyName=${DENSORA_COMPANY_NAME}"
      "FileDescription=${DENSORA_PRODUCT_NAME}"
      "FileVersion=${_file_version}"
      "LegalCopyright=${_copyright}"
      "ProductName=${DENSORA_PRODUCT_NAME}"
      "ProductVersion=${_product_version}")
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _name)
    math(EXPR _eq "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_eq} -1 _text)
    _densora_string_node("${_name}" "${_text}" _s)
    string(APPEND _strings "${_s}")
  endforeach()
  _densora_node("040704E4" 1 "" 0 "${_strings}" _table)
  _densora_node("StringFileInfo" 1 "" 0 "${_table}" _sfi)
  # Translation: language 0x0407, code page 0x04E4 (1252).
  _densora_node("Translation" 0 "0704E404" 4 "" _translation)
  _densora_node("VarFileInfo" 1 "" 0 "${_translation}" _vfi)
  _densora_node("VS_VERSION_INFO" 0 "${_fixed}" 52 "${_sfi}${_vfi}" _root)

  string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_root}")
  string(REPEAT "0x..," 16 _row)
  string(REGEX REPLACE "(${_row})" "\\1\n    " _bytes "${_bytes}")
  string(STRIP "${_bytes}" _bytes)
  file(CONFIGURE OUTPUT "${file}" CONTENT
"// Generated from the project version by cmake/VersionResource.cmake.
// FileVersion ${_file_version}, ProductVersion ${_product_version}.
__attribute__((section(\"${DENSORA_VERSION_SECTION}\"), used, aligned(4)))
static const unsigned char densora_version_info[] = {
    ${_bytes}
};
" @ONLY)
endfunction()

function(densora_add_version_resource target)
  set(_src "${PROJECT_BINARY_DIR}/generated/densora_version_info.cpp")
  get_property(_done GLOBAL PROPERTY DENSORA_VERSION_SOURCE_WRITTEN)
  if(NOT _done)
    densora_write_version_source("${_src}")
    set_property(GLOBAL PROPERTY DENSORA_VERSION_SOURCE_WRITTEN TRUE)
  endif()
  target_sources(${target} PRIVATE "${_src}")
endfunction()
