#pragma once
// Deep sleep of the ESP32 boards in the Arduino API stub (see Arduino.h). Natively the program
// sleeps the timer's time and then starts again from the beginning, as the board does.
#include <stdint.h>

#if !defined(ESP32)
#error "esp_sleep.h is the ESP32 core's: ESP8266 sleeps with ESP.deepSleep(us)"
#endif

typedef int esp_err_t;
#ifndef ESP_OK
#define ESP_OK 0
#endif

extern "C" {
esp_err_t esp_sleep_enable_timer_wakeup(uint64_t time_in_us);
[[noreturn]] void esp_deep_sleep_start(void);
}
