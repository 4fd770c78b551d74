// Resource ids of the tool: dialog templates, controls, pictures.
#pragma once

// Dialog templates of the pages.
#define IDD_I2C_PAGE 129
#define IDD_GPIO_PAGE 131
#define IDD_LFE3_LED 102
#define IDD_SPI_PAGE 135
#define IDD_USB_SPEED 136
#define IDD_GPIO_PAGE_2 137
#define IDD_PROPERTY_TEST 103
#define IDD_HARDWARE_TEST 104
#define IDD_VX8897_PAGE 138
#define IDD_FX3_PAGE 140
#define IDD_VIDEO_STATUS 143

// Pictures.
#define IDI_SIGNAL 148
#define IDI_NO_SIGNAL 149
#define IDB_LOGO_SMALL 157

// Controls of the Video Status page.
#define IDC_GET_RESOLUTION 1150
#define IDC_SIGNAL_ICON 1154
#define IDC_NO_SIGNAL_ICON 1155
#define IDC_POLLING 1157
#define IDC_STATUS_TEXT 1158
#define IDC_DEVICE_COMBO 1160
#define IDC_REFRESH 1161
#define IDC_START 1162
