# Writes the icon of an XPM file (one character per pixel, colours "#RRGGBB"
# or "None") as resource script text: the image (RT_ICON, name 1) as a 32-bit
# bitmap with its mask, and the icon directory (RT_GROUP_ICON) of resource
# ICON_ID that names it, both as raw resource data, so no .ico file is needed.
#   cmake -DXPM=in.xpm -DOUT=out.rc -DICON_ID=128 -P XpmToIconResource.cmake
file(READ ${XPM} _text)
string(REGEX MATCHALL "\"[^\"]*\"" _rows "${_text}")
list(POP_FRONT _rows _values)
string(REGEX REPLACE "\"([0-9]+) ([0-9]+) ([0-9]+) 1\"" "\\1;\\2;\\3" _values "${_values}")
list(GET _values 0 _w)
list(GET _values 1 _h)
list(GET _values 2 _ncolours)
foreach(_i RANGE 1 ${_ncolours})
  list(POP_FRONT _rows _entry)
  if(_entry MATCHES "^\"(.) c #([0-9A-Fa-f]+)\"$")
    string(TOUPPER "${CMAKE_MATCH_2}" _rgb)
    set(_colour_${CMAKE_MATCH_1} "0xFF${_rgb}L")
    set(_opaque_${CMAKE_MATCH_1} 1)
  elseif(_entry MATCHES "^\"(.) c None\"$")
    set(_colour_${CMAKE_MATCH_1} "0x00000000L")
    set(_opaque_${CMAKE_MATCH_1} 0)
  else()
    message(FATAL_ERROR "${XPM}: colour ${_entry} is neither #RRGGBB nor None")
  endif()
endforeach()
list(LENGTH _rows _nrows)
if(NOT _nrows EQUAL _h)
  message(FATAL_ERROR "${XPM}: ${_nrows} rows, ${_h} expected")
endif()

# Bitmap rows run bottom-up; the mask has one bit per pixel (1: transparent),
# rows padded to 32 bits, written here as 16-bit words of two bytes each.
math(EXPR _mask_bytes "(${_w} + 31) / 32 * 4")
set(_pixels "")
set(_mask "")
math(EXPR _last "${_h} - 1")
foreach(_y RANGE ${_last} 0 -1)
  list(GET _rows ${_y} _row)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" _row "${_row}")
  string(LENGTH "${_row}" _len)
  if(NOT _len EQUAL _w)
    message(FATAL_ERROR "${XPM}: row ${_y} has ${_len} pixels, ${_w} expected")
  endif()
  set(_line "")
  set(_bytes "")
  set(_byte 0)
  math(EXPR _wlast "${_w} - 1")
  foreach(_x RANGE 0 ${_wlast})
    string(SUBSTRING "${_row}" ${_x} 1 _c)
    string(APPEND _line " ${_colour_${_c}},")
    math(EXPR _bit "7 - ${_x} % 8")
    if(NOT _opaque_${_c})
      math(EXPR _byte "${_byte} | (1 << ${_bit})")
    endif()
    if(_bit EQUAL 0)
      list(APPEND _bytes ${_byte})
      set(_byte 0)
    endif()
  endforeach()
  if(NOT _bit EQUAL 0)
    list(APPEND _bytes ${_byte})
  endif()
  list(LENGTH _bytes _n)
  while(_n LESS _mask_bytes)
    list(APPEND _bytes 0)
    math(EXPR _n "${_n} + 1")
  endwhile()
  string(APPEND _pixels "  ${_line}\n")
  set(_words "")
  math(EXPR _pairs "${_mask_bytes} / 2 - 1")
  foreach(_p RANGE 0 ${_pairs})
    math(EXPR _lo "${_p} * 2")
    math(EXPR _hi "${_p} * 2 + 1")
    list(GET _bytes ${_lo} _blo)
    list(GET _bytes ${_hi} _bhi)
    math(EXPR _word "${_blo} | (${_bhi} << 8)" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND _words " ${_word},")
  endforeach()
  string(APPEND _mask "  ${_words}\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" _mask "${_mask}")

math(EXPR _size "40 + ${_w} * ${_h} * 4 + ${_mask_bytes} * ${_h}")
math(EXPR _h2 "${_h} * 2")
math(EXPR _wh "(${_w} % 256) | ((${_h} % 256) << 8)" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE ${OUT} "// Written by XpmToIconResource.cmake from ${XPM}.
1 3
BEGIN
  40L, ${_w}L, ${_h2}L, 1, 32, 0L, 0L, 0L, 0L, 0L, 0L,
${_pixels}${_mask}END

${ICON_ID} 14
BEGIN
  0, 1, 1, ${_wh}, 0, 1, 32, ${_size}L, 1
END
")
