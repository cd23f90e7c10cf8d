# crlf.cmake - copies the text file INPUT to OUTPUT with CRLF line ends, for
# the Windows package. Run as `cmake -DINPUT=... -DOUTPUT=... -P crlf.cmake`.
#
# Facts relied on: the texts of this project have LF line ends; a CR already
# before an LF is kept, so the result never holds CR CR LF.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DINPUT=<text file> -DOUTPUT=<copy> -P crlf.cmake")
endif()
file(READ ${INPUT} content)
string(REPLACE "\r\n" "\n" content "${content}")
string(REPLACE "\n" "\r\n" content "${content}")
file(WRITE ${OUTPUT} "${content}")
