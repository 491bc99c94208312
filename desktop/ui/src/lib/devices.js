// Texts of the hardware-input section of the settings view.

/** The blocked-panel sentence for the two blocked flags (null when nothing is blocked). */
export function blockedText(cameraBlocked, micBlocked) {
  if (cameraBlocked && micBlocked) return 'Your operating system is blocking the app from accessing your camera and microphone.';
  if (cameraBlocked) return 'Your operating system is blocking the app from accessing your camera. Microphone access is fine.';
  if (micBlocked) return 'Your operating system is blocking the app from accessing your microphone. Camera access is fine.';
  return null;
}

/** A device's label, or "<kind> " and the first five characters of its id when it has none. */
export function deviceLabel(device, kind) {
  if (device?.label) return device.label;
  return `${kind} ${String(device?.deviceId ?? '').slice(0, 5)}...`;
}
