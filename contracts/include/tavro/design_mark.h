/* How a bitstream names its design for the emulated FPGA, which (like a real
 * one) never sees the ".bit" file's header: after the sync word come these
 * bytes, then the header's design field, then a zero byte. The generator of
 * design files writes it, the emulated FPGA reads it. Plain C, so compiled
 * designs can include it too. */
#ifndef TAVRO_DESIGN_MARK_H
#define TAVRO_DESIGN_MARK_H

#define TAVRO_DESIGN_NAME_MARK "TAVRO-DESIGN:"
#define TAVRO_DESIGN_NAME_MAX 255

#endif
