#pragma once
// What the serial stream keeps to itself and its tests: the terminal settings it applies.

#include <termios.h>

#include <cstdint>

// The raw terminal settings aStream_CreateSerial applies, built from the settings `found` on the
// port (arguments as there). Pure; exposed so that the framing can be checked without hardware,
// since a pseudo-terminal keeps neither parity nor 7-bit characters.
termios aStream_SerialSettings(const termios& found, uint32_t baudIndex, bool parity,
                               uint32_t dataBitsMode, uint32_t stopBitsMode);
