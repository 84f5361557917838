/* The Wintab declarations Qt's Windows plugin compiles against, from Wine's own header (Debian's
 * libwine-dev, copied beside this file as wine_wintab.h): Debian's Qt source leaves out the original
 * headers. Wine's header uses two of Wine's own macros, and Qt the calling-convention name of the
 * original header; they are spelt out here for MinGW's headers. */
#ifndef QUILLON_WINTAB_H
#define QUILLON_WINTAB_H
#ifndef WINELIB_NAME_AW
#ifdef UNICODE
#define WINELIB_NAME_AW(name) name##W
#else
#define WINELIB_NAME_AW(name) name##A
#endif
#endif
#ifndef DECL_WINELIB_TYPE_AW
#define DECL_WINELIB_TYPE_AW(type) typedef WINELIB_NAME_AW(type) type;
#endif
#ifndef API
#define API WINAPI
#endif
#include "wine_wintab.h"
#endif
