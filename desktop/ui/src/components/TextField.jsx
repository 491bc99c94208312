/**
 * A text input inside its label, after `lead` (an icon or a caption); the
 * label takes `className`, the input `inputClassName` and the other props, and
 * onChange gets the new text.
 */
export default function TextField({ className, lead, inputClassName, onChange, ...input }) {
  return (
    <label className={className}>
      {lead}
      <input {...input} className={inputClassName} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
