// Automatic correction must be off for domain names. The attribute is set
// directly: where the engine has an `autocorrect` property it is a boolean,
// and handing it the text "off" (as a JSX prop would) switches it on. Given
// to a field as its ref.
export function correctionOff(field: HTMLInputElement | null): void {
  field?.setAttribute("autocorrect", "off");
}
