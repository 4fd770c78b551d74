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

// The logo at the bottom of the service pages that carry it.
#define IDB_LOGO 133

// Controls of the USB Speed page.
#define IDC_USB_BURST_LENGTH 1092
#define IDC_USB_STATE 1091
#define IDC_USB_PACKETS 1094
#define IDC_USB_ENDPOINT_SIZE 1095
#define IDC_USB_XFER_TEST 1096
#define IDC_USB_XFER_SIZE 1097
#define IDC_USB_GOOD 1098
#define IDC_USB_FAIL 1099
#define IDC_USB_TEST_TIME 1114
#define IDC_USB_FPGA 1139
#define IDC_USB_SPARE1 1146
#define IDC_USB_SPARE2 1147
#define IDC_USB_SPARE3 1148

// Controls of the FX3 page.
#define IDC_FX3_RESET 1148

// Controls of the GPIO Page page (the bridge's GPIO lines).
#define IDC_GPIO_NUMBER 1037
#define IDC_GPIO_DIRECTION 1039
#define IDC_GPIO_VALUE 1041
#define IDC_GPIO_GET 1042
#define IDC_GPIO_SET 1043

// Controls of the GPIO page (a bridge output, the expander's pins).
#define IDC_GPIO2_FX3_NUMBER 1105
#define IDC_GPIO2_FX3_DIRECTION 1106
#define IDC_GPIO2_FX3_VALUE 1107
#define IDC_GPIO2_FX3_SET 1103
#define IDC_GPIO2_PIN 1040
#define IDC_GPIO2_PIN_DIRECTION 1042
#define IDC_GPIO2_PIN_VALUE 1043
#define IDC_GPIO2_PIN_SET 1104
