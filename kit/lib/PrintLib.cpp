#include <Library/PrintLib.h>

namespace {

struct OUTPUT {
  CHAR8 *Buffer;
  UINTN Size;   // room for characters, the NUL excluded
  UINTN Count;
};

void PutChar(OUTPUT *Out, CHAR8 Char) {
  if (Out->Count < Out->Size) {
    Out->Buffer[Out->Count++] = Char;
  }
}

void PutPadded(OUTPUT *Out, const CHAR8 *Text, UINTN Length, UINTN Width, BOOLEAN LeftJustify,
               CHAR8 Pad) {
  if (!LeftJustify) {
    for (UINTN Index = Length; Index < Width; Index++) {
      PutChar(Out, Pad);
    }
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    PutChar(Out, Text[Index]);
  }
  if (LeftJustify) {
    for (UINTN Index = Length; Index < Width; Index++) {
      PutChar(Out, ' ');
    }
  }
}

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

}  // namespace

// Digits of Value, most significant first; returns their count.
static UINTN FormatUnsigned(CHAR8 *Digits, UINT64 Value, UINT64 Radix, BOOLEAN Lower) {
  const CHAR8 *DigitSet = Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  CHAR8 Reverse[24];
  UINTN Count = 0;
  do {
    Reverse[Count++] = DigitSet[Value % Radix];
    Value /= Radix;
  } while (Value != 0);
  UINTN Length = 0;
  while (Count > 0) {
    Digits[Length++] = Reverse[--Count];
  }
  return Length;
}

UINTN EFIAPI BasePrintLibVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *Format,
                                 VA_LIST Marker, EFI_STATUS_NAME StatusName) {
  if (BufferSize == 0) {
    return 0;
  }
  OUTPUT Out = {StartOfBuffer, BufferSize - 1, 0};

  while (*Format != '\0') {
    if (*Format != '%') {
      PutChar(&Out, *Format++);
      continue;
    }
    Format++;
    BOOLEAN LeftJustify = FALSE;
    BOOLEAN Long = FALSE;
    CHAR8 Pad = ' ';
    UINTN Width = 0;
    for (;; Format++) {
      if (*Format == '-') {
        LeftJustify = TRUE;
      } else if (*Format == '0' && Width == 0) {
        Pad = '0';
      } else if (*Format >= '0' && *Format <= '9') {
        Width = Width * 10 + (UINTN)(*Format - '0');
      } else if (*Format == 'l' || *Format == 'L') {
        Long = TRUE;
      } else if (*Format == ',' || *Format == ' ' || *Format == '+') {
        // accepted, not used by this project's messages
      } else {
        break;
      }
    }

    CHAR8 Digits[24];
    const CHAR8 *Text = Digits;
    UINTN Length = 0;
    CHAR8 Conversion = *Format;
    if (Conversion == '\0') {
      break;
    }
    Format++;
    switch (Conversion) {
      case 'a': {
        Text = VA_ARG(Marker, const CHAR8 *);
        if (Text == nullptr) {
          Text = "<null string>";
        }
        Length = AsciiLength(Text);
        Pad = ' ';
        break;
      }
      case 'c':
        Digits[0] = (CHAR8)VA_ARG(Marker, UINTN);
        Length = 1;
        break;
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        Text = (StatusName != nullptr) ? StatusName(Status) : nullptr;
        if (Text != nullptr) {
          Length = AsciiLength(Text);
          Pad = ' ';
          break;
        }
        // No name: the value in hex, from the slot just read.
        Text = Digits;
        Length = FormatUnsigned(Digits, Status, 16, FALSE);
        Pad = ' ';
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        UINT64 Value;
        if (Conversion == 'p') {
          Value = (UINT64)(UINTN)VA_ARG(Marker, VOID *);
          Long = TRUE;
          Pad = '0';
          Width = 16;
          Conversion = 'X';
        } else {
          // A 32-bit argument fills only the low half of its slot.
          UINT64 Slot = VA_ARG(Marker, UINT64);
          Value = Long ? Slot : (UINT32)Slot;
        }
        if (Conversion == 'd' || Conversion == 'i') {
          INT64 Signed = Long ? (INT64)Value : (INT64)(INT32)(UINT32)Value;
          if (Signed < 0) {
            Digits[Length++] = '-';
            Value = (UINT64)0 - (UINT64)Signed;
            if (Pad == '0' && Width > 0) {
              // Zero padding goes between the sign and the digits.
              Width--;
              CHAR8 Magnitude[24];
              UINTN Count = FormatUnsigned(Magnitude, Value, 10, FALSE);
              for (UINTN Index = Count; Index < Width; Index++) {
                Digits[Length++] = '0';
              }
              Width = 0;
            }
          }
        }
        UINT64 Radix = (Conversion == 'x' || Conversion == 'X') ? 16 : 10;
        Length += FormatUnsigned(Digits + Length, Value, Radix, Conversion == 'x');
        break;
      }
      case '%':
        Digits[0] = '%';
        Length = 1;
        break;
      default:
        // Unknown conversion: shown as it stands, no argument taken.
        Digits[0] = '%';
        Digits[1] = Conversion;
        Length = 2;
        break;
    }
    PutPadded(&Out, Text, Length, Width, LeftJustify, Pad);
  }

  StartOfBuffer[Out.Count] = '\0';
  return Out.Count;
}

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                          VA_LIST Marker) {
  return BasePrintLibVSPrint(StartOfBuffer, BufferSize, FormatString, Marker, nullptr);
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
