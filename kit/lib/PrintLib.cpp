#include <Library/PrintLib.h>

static UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

// One pass over the format; every conversion becomes a sign, a text and its
// padding. AllConversions is a constant at each entry point below: FALSE
// keeps only literal text, %%, and the integer conversions without flags or
// width, and the compiler drops the rest, so an image that only names its
// records carries a small formatter.
static inline __attribute__((always_inline)) UINTN
FormatText(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Marker,
           EFI_STATUS_NAME StatusName, BOOLEAN AllConversions) {
  if (BufferSize == 0) {
    return 0;
  }
  CHAR8 *Out = StartOfBuffer;
  CHAR8 *const Last = StartOfBuffer + BufferSize - 1;  // room for the NUL
  auto Put = [&](CHAR8 Char) {
    if (Out < Last) {
      *Out++ = Char;
    }
  };

  for (CHAR8 Char; (Char = *Format++) != '\0';) {
    if (Char != '%') {
      Put(Char);
      continue;
    }
    BOOLEAN LeftJustify = FALSE;
    BOOLEAN Long = FALSE;
    CHAR8 Pad = ' ';
    UINTN Width = 0;
    for (;; Format++) {
      Char = *Format;
      if (Char == 'l' || Char == 'L') {
        Long = TRUE;
      } else if (!AllConversions) {
        break;
      } else if (Char == '-') {
        LeftJustify = TRUE;
      } else if (Char == '0' && Width == 0) {
        Pad = '0';
      } else if (Char >= '0' && Char <= '9') {
        Width = Width * 10 + (UINTN)(Char - '0');
      } else if (Char != ',' && Char != ' ' && Char != '+') {
        break;  // those three are accepted and not used
      }
    }
    if (Char == '\0') {
      break;
    }
    Format++;
    CHAR8 Digits[24];
    CHAR8 *const DigitsEnd = Digits + sizeof(Digits);
    const CHAR8 *Text = Digits;
    UINTN Length = 1;
    CHAR8 Sign = 0;
    BOOLEAN Number = FALSE;
    UINT64 Value = 0;
    UINT64 Radix = 16;
    CHAR8 LowerCase = 0;  // 0x20 turns 'A'..'F' into 'a'..'f' and leaves digits alone
    // An if-chain rather than a switch: with AllConversions FALSE every
    // branch but the integer one folds away.
    if (Char == 'd' || Char == 'i' || Char == 'u' || Char == 'x' || Char == 'X') {
      BOOLEAN Signed = Char == 'd' || Char == 'i';
      // A 32-bit argument fills only the low half of its slot.
      Value = VA_ARG(Marker, UINT64);
      if (!Long) {
        Value = Signed ? (UINT64)(INT64)(INT32)Value : (UINT32)Value;
      }
      if (Signed && (INT64)Value < 0) {
        Sign = '-';
        Value = (UINT64)0 - Value;
      }
      if (Signed || Char == 'u') {
        Radix = 10;
      }
      if (Char == 'x') {
        LowerCase = 0x20;
      }
      Number = TRUE;
    } else if (AllConversions && Char == 'a') {
      Text = VA_ARG(Marker, const CHAR8 *);
      if (Text == nullptr) {
        Text = "<null string>";
      }
      Length = AsciiLength(Text);
      Pad = ' ';
    } else if (AllConversions && Char == 'c') {
      Digits[0] = (CHAR8)VA_ARG(Marker, UINTN);
    } else if (AllConversions && Char == 'r') {
      Value = VA_ARG(Marker, EFI_STATUS);
      Pad = ' ';
      const CHAR8 *Name = (StatusName != nullptr) ? StatusName(Value) : nullptr;
      if (Name != nullptr) {
        Text = Name;
        Length = AsciiLength(Name);
      } else {
        Number = TRUE;  // no name: the value in hex
      }
    } else if (AllConversions && Char == 'p') {
      Value = (UINT64)(UINTN)VA_ARG(Marker, VOID *);
      Pad = '0';
      Width = 16;
      Number = TRUE;
    } else if (Char == '%') {
      Digits[0] = '%';
    } else {
      // Unknown conversion: shown as it stands, no argument taken.
      Digits[0] = '%';
      Digits[1] = Char;
      Length = 2;
    }
    if (Number) {
      CHAR8 *Digit = DigitsEnd;
      do {
        *--Digit = (CHAR8)("0123456789ABCDEF"[Value % Radix] | LowerCase);
        Value /= Radix;
      } while (Value != 0);
      Text = Digit;
      Length = (UINTN)(DigitsEnd - Digit);
    }

    // Zero padding goes between the sign and the digits.
    UINTN Total = Length + (Sign != 0 ? 1 : 0);
    for (; !LeftJustify && Pad == ' ' && Total < Width; Width--) {
      Put(' ');
    }
    if (Sign != 0) {
      Put(Sign);
    }
    for (; !LeftJustify && Total < Width; Width--) {
      Put('0');
    }
    for (UINTN Index = 0; Index < Length; Index++) {
      Put(Text[Index]);
    }
    for (; Total < Width; Width--) {
      Put(' ');
    }
  }

  *Out = '\0';
  return (UINTN)(Out - StartOfBuffer);
}

UINTN EFIAPI BasePrintLibVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                                 VA_LIST Marker, EFI_STATUS_NAME StatusName) {
  return FormatText(StartOfBuffer, BufferSize, FormatString, Marker, StatusName, TRUE);
}

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                          VA_LIST Marker) {
  return BasePrintLibVSPrint(StartOfBuffer, BufferSize, FormatString, Marker, nullptr);
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatText(StartOfBuffer, BufferSize, FormatString, Marker, nullptr, FALSE);
  VA_END(Marker);
  return Count;
}
