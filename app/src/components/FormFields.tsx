import { Checkbox, Description, FieldError, InputGroup, Label, TextField } from '@heroui/react';
import type { ComponentProps, ReactNode } from 'react';
import { useController, type Control, type FieldValues, type Path } from 'react-hook-form';
import { useTranslation } from 'react-i18next';

export interface FormTextFieldProps<T extends FieldValues> {
  control: Control<T>;
  name: Path<T>;
  startContent?: ReactNode;
  endContent?: ReactNode;
  label?: string;
  description?: string;
  labelProps?: Omit<ComponentProps<typeof TextField>, 'children'>;
  inputProps?: ComponentProps<typeof InputGroup.Input>;
  // Rewrites a changed value, given the one before it, before the form sees it (used instead of
  // a native length limit).
  normalize?: (value: string, previous: string) => string;
}

// Schema messages are translation keys.
function useMessage(message: string | undefined) {
  const { t } = useTranslation();
  return message ? t(message) : undefined;
}

export function FormTextField<T extends FieldValues>(props: FormTextFieldProps<T>) {
  const { field, fieldState } = useController({ control: props.control, name: props.name });
  const error = useMessage(fieldState.error?.message);
  return (
    <TextField
      variant="secondary"
      {...props.labelProps}
      name={field.name}
      value={(field.value as string | undefined) ?? ''}
      onChange={(v: string) =>
        field.onChange(
          props.normalize ? props.normalize(v, (field.value as string | undefined) ?? '') : v,
        )
      }
      onBlur={field.onBlur}
      isInvalid={!!fieldState.error}
    >
      {props.label && <Label>{props.label}</Label>}
      <InputGroup>
        {props.startContent && <InputGroup.Prefix>{props.startContent}</InputGroup.Prefix>}
        <InputGroup.Input className="flex-1" {...props.inputProps} ref={field.ref} />
        {props.endContent && <InputGroup.Suffix>{props.endContent}</InputGroup.Suffix>}
      </InputGroup>
      {error ? (
        <FieldError>{error}</FieldError>
      ) : (
        props.description && <Description>{props.description}</Description>
      )}
    </TextField>
  );
}

export interface FormCheckboxProps<T extends FieldValues> {
  control: Control<T>;
  name: Path<T>;
  description?: string;
  checkboxProps?: Omit<ComponentProps<typeof Checkbox>, 'children'>;
  children?: ReactNode;
}

export function FormCheckbox<T extends FieldValues>(props: FormCheckboxProps<T>) {
  const { field, fieldState } = useController({ control: props.control, name: props.name });
  const error = useMessage(fieldState.error?.message);
  return (
    <div className="flex flex-col items-start gap-1">
      <Checkbox
        {...props.checkboxProps}
        name={field.name}
        isSelected={!!field.value}
        onChange={(v: boolean) => {
          field.onChange(v);
          field.onBlur();
        }}
        isInvalid={!!fieldState.error}
      >
        <Checkbox.Content>
          <Checkbox.Control>
            <Checkbox.Indicator />
          </Checkbox.Control>
          {props.children}
        </Checkbox.Content>
      </Checkbox>
      {error ? (
        <span className="text-xs text-danger" role="alert">
          {error}
        </span>
      ) : (
        props.description && <span className="text-xs text-muted">{props.description}</span>
      )}
    </div>
  );
}
