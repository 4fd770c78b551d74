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
#define IDD_WORK_IDLE_SWITCH 105

// Pictures.
#define IDI_APPLICATION_ICON 128
#define IDB_LOGO 133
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

// Controls of the "LFE3_LED" page: the mode list, the edits of LED registers 0x80
// (1034) to 0x86 (1040) and their "Set".
#define IDC_LED_REG_FIRST 1034
#define IDC_LED_REG_LAST 1040
#define IDC_LED_SET 1049
#define IDC_LED_MODE 1050

// Controls of the "FPGA work mode switch" page.
#define IDC_WORK 1125
#define IDC_IDLE 1126

// Controls of the "VX8897" page: the four sliders, their value boxes and "Default".
#define IDC_VX_DEFAULT 1049
#define IDC_VX_BRIGHTNESS 1131
#define IDC_VX_CONTRAST 1132
#define IDC_VX_SATURATION 1133
#define IDC_VX_HUE 1134
#define IDC_VX_BRIGHTNESS_VALUE 1136
#define IDC_VX_CONTRAST_VALUE 1137
#define IDC_VX_SATURATION_VALUE 1138
#define IDC_VX_HUE_VALUE 1139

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

// Controls of the I2C Access page: the width and channel radios, the chip address,
// the chip list, the sub-address and data boxes (the lowest id is the rightmost box,
// byte 0), the accesses, the polling log, the speed group, the dumps and the script.
#define IDC_I2C_ADDR_WIDTH1 1001
#define IDC_I2C_ADDR_WIDTH2 1003
#define IDC_I2C_ADDR_WIDTH3 1004
#define IDC_I2C_ADDR_WIDTH4 1005
#define IDC_I2C_NO_ADDRESS 1006
#define IDC_I2C_DATA_WIDTH1 1007
#define IDC_I2C_DATA_WIDTH2 1008
#define IDC_I2C_DATA_WIDTH3 1009
#define IDC_I2C_DATA_WIDTH4 1010
#define IDC_I2C_CHIP_ADDRESS 1012
#define IDC_I2C_SUB_ADDRESS0 1014
#define IDC_I2C_SUB_ADDRESS1 1015
#define IDC_I2C_SUB_ADDRESS2 1016
#define IDC_I2C_SUB_ADDRESS3 1017
#define IDC_I2C_DATA0 1019
#define IDC_I2C_DATA1 1020
#define IDC_I2C_DATA2 1021
#define IDC_I2C_DATA3 1022
#define IDC_I2C_READ 1023
#define IDC_I2C_WRITE 1024
#define IDC_I2C_SPEED 1025
#define IDC_I2C_SPEED_GET 1026
#define IDC_I2C_SPEED_SET 1027
#define IDC_I2C_VX8897_DUMP 1028
#define IDC_I2C_PROGRESS 1029
#define IDC_I2C_POLL_LIST 1030
#define IDC_I2C_POLL_CLEAR 1031
#define IDC_I2C_POLL_SAVE 1032
#define IDC_I2C_POLLING 1033
#define IDC_I2C_ADV7604_DUMP 1034
#define IDC_I2C_CH0 1044
#define IDC_I2C_CH1 1045
#define IDC_I2C_CHIP_LIST 1047
#define IDC_I2C_SELECT_IC 1048
#define IDC_I2C_SCRIPT 1049
// Controls of the "SPI Access" page.
#define IDC_SPI_OPEN_FILE_PATH 1034
#define IDC_SPI_STATUS 1054
#define IDC_SPI_TARGET 1059
#define IDC_SPI_OPERATION 1060
#define IDC_SPI_READ_SIZE 1061
#define IDC_SPI_FLUSH_FIRST 1065
#define IDC_SPI_ESTIMATE_TIME 1066
#define IDC_SPI_TIME 1067
#define IDC_SPI_PROGRESS 1068
#define IDC_SPI_READ_SUM 1069
#define IDC_SPI_FILE_SUM 1070
#define IDC_SPI_ACCESS 1071
#define IDC_SPI_OPEN_FILE 1072
#define IDC_SPI_FX3_IMAGE_PATH 1073
#define IDC_SPI_FPGA_IMAGE 1074
#define IDC_SPI_FX3_IMAGE 1075
#define IDC_SPI_FPGA_IMAGE_PATH 1076
#define IDC_SPI_TEST_START 1077
#define IDC_SPI_TEST_STOP 1078
#define IDC_SPI_TEST_FILE_SUM 1083
#define IDC_SPI_TEST_READ_SUM 1084
#define IDC_SPI_TEST_COUNT 1085
#define IDC_SPI_TEST_FAILS 1086
#define IDC_SPI_TRIALS 1087
#define IDC_SPI_TEST_MODE 1088
#define IDC_SPI_NO_PADDING 1089
#define IDC_SPI_SERIAL 1108
#define IDC_SPI_SERIAL_READ 1109
#define IDC_SPI_SERIAL_WRITE 1110
#define IDC_SPI_SERIAL_LENGTH 1111
#define IDC_SPI_SERIAL_KIND 1112
#define IDC_SPI_WP_MODE 1113
